// Importing system credentials in a pivoted sandbox: the kernel command line is a file over
// /proc/cmdline, the firmware configuration device and the SMBIOS OEM strings are made-up trees under
// /sys/firmware, the boot loader's and the initrd's directories are the sandbox's own.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fd-util.h"
#include "format-util.h"
#include "files.h"
#include "import-creds.h"
#include "initrd-util.h"
#include "log-capture.h"
#include "sandbox.h"

namespace {

using vxtest::capture_log;
using vxtest::exists;
using vxtest::read_file;

constexpr char kSystem[] = "/run/credentials/@system";

struct Machine {
        std::string cmdline;
        std::vector<std::vector<std::string>> smbios;           // OEM strings, one list per structure
        std::vector<std::pair<std::string, std::string>> fwcfg; // name → content
        std::vector<std::pair<std::string, std::string>> initrd;
};

void put_smbios(size_t i, const std::vector<std::string> &strings) {
        std::string raw("\x0b\x05\x00\x00", 4);
        raw += static_cast<char>(strings.size());
        for (const auto &s : strings)
                raw += s + '\0';
        raw += '\0';
        std::string dir = "/sys/firmware/dmi/entries/11-" + std::to_string(i);
        vxtest::make_dirs(dir);
        vxtest::write_file(dir + "/raw", raw);
}

void put_fwcfg(const std::string &name, const std::string &content, const std::string &size = "") {
        std::string dir = std::string(QEMU_FWCFG_CREDENTIALS_PATH) + "/" + name;
        vxtest::make_dirs(dir);
        vxtest::write_file(dir + "/size", (size.empty() ? std::to_string(content.size()) : size) + "\n");
        vxtest::write_file(dir + "/raw", content);
}

// Runs body on the machine m describes, as PID 1 of a pivoted sandbox that a host-side import would
// find no container in.
void on_machine(const Machine &m, const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        opts.pivot_root = true;
        opts.files = {{"/proc/cmdline", m.cmdline + "\n"}};
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                setenv("container", "", 1);
                unsetenv("CREDENTIALS_DIRECTORY");
                unsetenv("ENCRYPTED_CREDENTIALS_DIRECTORY");
                unsetenv("NOTIFY_SOCKET");
                unsetenv("VEXMORA_PROC_CMDLINE");
                in_initrd_force(false);
                vxtest::make_dirs("/sys/firmware");
                for (size_t i = 0; i < m.smbios.size(); i++)
                        put_smbios(i, m.smbios[i]);
                for (const auto &[name, content] : m.fwcfg)
                        put_fwcfg(name, content);
                if (!m.initrd.empty())
                        vxtest::make_dirs(INITRD_CREDENTIALS_DIRECTORY, 0700);
                for (const auto &[name, content] : m.initrd)
                        vxtest::write_file(std::string(INITRD_CREDENTIALS_DIRECTORY) + "/" + name, content, 0400);
                body();
        });
}

std::string cred(const std::string &name) {
        return read_file(std::string(kSystem) + "/" + name);
}

TEST(ImportCredentials, AllTrustedSources) {
        Machine m;
        m.cmdline = "quiet vexmora.set_credential=dup:from-cmdline vexmora.set-credential=cmd:hello"
                    " vexmora.set_credential_binary=bin:aGk= vexmora.set_credential=nocolon"
                    " vexmora.set_credential=vmm.notify_socket:vsock:2:1234";
        m.smbios = {{"io.vexmora.credential:dup=from-smbios", "other string", "io.vexmora.credential:noequals",
                     "io.vexmora.credential.binary:sbin=AAEC"},
                    {"io.vexmora.credential:second=object two"}};
        m.fwcfg = {{"fw", "firmware value"}};
        m.initrd = {{"handed", "over"}};
        on_machine(m, [] {
                int r = 1;
                std::string log = capture_log([&] { r = import_credentials(); });
                EXPECT_EQ(r, 0) << log;

                EXPECT_EQ(cred("dup"), "from-smbios");
                EXPECT_LOGGED(log, "Credential 'dup' set twice, ignoring.");
                EXPECT_EQ(cred("cmd"), "hello");
                EXPECT_EQ(cred("bin"), "hi");
                EXPECT_EQ(cred("sbin"), std::string("\0\1\2", 3));
                EXPECT_EQ(cred("second"), "object two");
                EXPECT_EQ(cred("fw"), "firmware value");
                EXPECT_EQ(cred("handed"), "over");
                EXPECT_LOGGED(log, "Credential assignment through kernel command line lacks ':' character, "
                                   "ignoring: nocolon");
                EXPECT_LOGGED(log, "SMBIOS OEM string lacks '=' character, ignoring.");
                EXPECT_LOGGED(log, "Ignoring OEM string: other string");

                // Sealed and published: a read-only mount, files 0400, the variable naming it.
                EXPECT_EQ(vxtest::mode_of(std::string(kSystem) + "/cmd") & 07777, 0400u);
                std::string mi = vxtest::mountinfo_line(kSystem);
                EXPECT_NE(mi.find(" ro,"), std::string::npos) << mi;
                EXPECT_STREQ(getenv("CREDENTIALS_DIRECTORY"), kSystem);
                EXPECT_EQ(write(open((std::string(kSystem) + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                                "x", 1),
                          -1);

                // The hand-over directory is emptied and removed.
                EXPECT_FALSE(exists(INITRD_CREDENTIALS_DIRECTORY));

                EXPECT_LOGGED(log, "Received regular credentials: bin, cmd, dup, fw, handed, sbin, second, "
                                   "vmm.notify_socket");
                EXPECT_LOGGED(log, "Acquired 8 regular credentials, 0 untrusted credentials.");
                EXPECT_STREQ(getenv("NOTIFY_SOCKET"), "vsock:2:1234");
        });
}

TEST(ImportCredentials, SizeLimits) {
        Machine m;
        m.cmdline = "vexmora.set_credential=small:x";
        m.fwcfg = {{"big", std::string(1024 * 1024, 'a')}, {"huge", std::string(1024 * 1024 + 1, 'b')}};
        on_machine(m, [] {
                std::string log = capture_log([] { EXPECT_EQ(import_credentials(), 0); });
                char a[FORMAT_BYTES_MAX], b[FORMAT_BYTES_MAX];
                std::string mib = format_bytes(b, sizeof b, 1024 * 1024);
                EXPECT_LOGGED(log, std::string("Credential 'huge' is larger than allowed limit (") +
                                           format_bytes(a, sizeof a, 1024 * 1024 + 1) + " > " + mib + "), skipping.");
                EXPECT_EQ(cred("big").size(), 1024u * 1024u);
                EXPECT_LOGGED(log, "Accumulated credential size would be above allowed limit (" + mib + "+1B > " + mib +
                                           "), skipping 'small'.");
                EXPECT_FALSE(exists(std::string(kSystem) + "/small"));
                EXPECT_FALSE(exists(std::string(kSystem) + "/huge"));
        });
}

TEST(ImportCredentials, KillSwitch) {
        Machine m;
        m.cmdline = "vexmora.set_credential=a:b vexmora.import_credentials=no";
        m.smbios = {{"io.vexmora.credential:c=d"}};
        on_machine(m, [] {
                std::string log = capture_log([] { EXPECT_EQ(import_credentials(), 0); });
                EXPECT_LOGGED(log, "vexmora.import_credentials=no is set, skipping importing of credentials.");
                EXPECT_EQ(log.find("Acquired"), std::string::npos) << log;
                EXPECT_FALSE(exists("/run/credentials"));
                EXPECT_EQ(getenv("CREDENTIALS_DIRECTORY"), nullptr);
        });
}

TEST(ImportCredentials, BootLoaderOnlyInInitrd) {
        for (bool initrd : {false, true}) {
                SCOPED_TRACE(initrd);
                on_machine({}, [initrd] {
                        vxtest::make_dirs("/.extra/credentials");
                        vxtest::make_dirs("/.extra/global_credentials");
                        vxtest::write_file("/.extra/credentials/one.cred", "sealed");
                        vxtest::write_file("/.extra/credentials/skipped.txt", "x");
                        vxtest::write_file("/.extra/global_credentials/two.cred", "global");
                        in_initrd_force(initrd);
                        std::string log = capture_log([] { EXPECT_EQ(import_credentials(), 0); });
                        if (!initrd) {
                                EXPECT_FALSE(exists("/run/credentials/@encrypted"));
                                EXPECT_EQ(getenv("ENCRYPTED_CREDENTIALS_DIRECTORY"), nullptr);
                                return;
                        }
                        EXPECT_EQ(read_file("/run/credentials/@encrypted/one"), "sealed");
                        EXPECT_EQ(read_file("/run/credentials/@encrypted/two"), "global");
                        EXPECT_FALSE(exists("/run/credentials/@encrypted/skipped"));
                        EXPECT_STREQ(getenv("ENCRYPTED_CREDENTIALS_DIRECTORY"), "/run/credentials/@encrypted");
                        EXPECT_LOGGED(log, "Received untrusted credentials: one, two");
                        EXPECT_LOGGED(log, "Acquired 0 regular credentials, 2 untrusted credentials.");
                });
        }
}

TEST(ImportCredentials, PassedInDirectories) {
        Machine m;
        m.initrd = {{"from-initrd", "v"}};
        // A foreign directory is linked into place and the initrd's are left alone.
        on_machine(m, [] {
                vxtest::make_dirs("/tmp/foreign");
                vxtest::write_file("/tmp/foreign/given", "g");
                setenv("CREDENTIALS_DIRECTORY", "/tmp/foreign", 1);
                std::string log = capture_log([] { EXPECT_EQ(import_credentials(), 0); });
                EXPECT_EQ(vxtest::read_link(kSystem), "../../tmp/foreign");
                EXPECT_TRUE(exists(std::string(INITRD_CREDENTIALS_DIRECTORY) + "/from-initrd"));
                EXPECT_LOGGED(log, "Not importing initrd credentials, as foreign $CREDENTIALS_DIRECTORY has been set.");
                EXPECT_LOGGED(log, "Received regular credentials: given");
        });
        // The standard directory handed in gets the initrd's merged.
        on_machine(m, [] {
                vxtest::make_dirs(kSystem, 0700);
                setenv("CREDENTIALS_DIRECTORY", kSystem, 1);
                std::string log = capture_log([] { EXPECT_EQ(import_credentials(), 0); });
                EXPECT_EQ(cred("from-initrd"), "v");
                EXPECT_FALSE(exists(INITRD_CREDENTIALS_DIRECTORY));
                EXPECT_LOGGED(log, "Merged 1 credentials from initrd.");
        });
        on_machine({}, [] {
                setenv("CREDENTIALS_DIRECTORY", "relative/path", 1);
                setenv("ENCRYPTED_CREDENTIALS_DIRECTORY", "/run/elsewhere", 1);
                std::string log = capture_log([] { EXPECT_EQ(import_credentials(), 0); });
                // An invalid value is not "set"; the valid one is linked.
                EXPECT_LOGGED(log, "Failed to determine credentials directory, ignoring:");
                EXPECT_EQ(vxtest::read_link("/run/credentials/@encrypted"), "../elsewhere");
                EXPECT_EQ(symlink_credential_dir("X", "not/absolute", "/run/credentials/x"), -EINVAL);
        });
}

TEST(ImportCredentials, InvalidNamesAndFailures) {
        Machine m;
        m.cmdline = "vexmora.set_credential=bad/name:x vexmora.set_credential_binary=b:%%%";
        m.smbios = {{"io.vexmora.credential:=empty", "io.vexmora.credential.binary:b2=!!"}};
        m.fwcfg = {{"fine", "v"}};
        on_machine(m, [] {
                put_fwcfg("nosize", "v", "twelve");
                std::string log = capture_log([] { EXPECT_EQ(import_credentials(), 0); });
                EXPECT_LOGGED(log, "Credential name 'bad/name' is invalid, ignoring.");
                EXPECT_LOGGED(log, "Failed to decode binary credential 'b' data, ignoring:");
                EXPECT_LOGGED(log, "SMBIOS credential name '' is not valid, ignoring.");
                EXPECT_LOGGED(log, "Failed to base64 decode credential 'b2', ignoring:");
                EXPECT_LOGGED(log, "Failed to parse size of credential 'nosize', ignoring: twelve");
                EXPECT_EQ(cred("fine"), "v");
                EXPECT_LOGGED(log, "Acquired 1 regular credentials, 0 untrusted credentials.");
        });
        // A target that cannot be created ends the group and becomes the result.
        on_machine({.cmdline = "vexmora.set_credential=ok:v"}, [] {
                vxtest::write_file("/run/credentials", "not a directory");
                std::string log;
                int r = 0;
                log = capture_log([&] { r = import_credentials(); });
                EXPECT_EQ(r, -ENOTDIR) << log;
                EXPECT_LOGGED(log, "Failed to determine if /run/credentials/@system is a mount point:");
        });
}

TEST(ImportCredentials, ContextHelpers) {
        vxtest::run_in_private_tmp([] {
                OwnedFd dir{open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                CredentialImportState c = CREDENTIAL_IMPORT_STATE_INIT;
                c.target_dir_fd = dir.get();
                // The stored descriptor is handed back without touching the path.
                EXPECT_EQ(acquire_credential_directory(&c, "/nonexistent/x", true), dir.get());
                int fd = open_credential_file_for_write(dir.get(), ".", "one");
                ASSERT_GE(fd, 0);
                safe_close(fd);
                std::string log =
                        capture_log([&] { EXPECT_EQ(open_credential_file_for_write(dir.get(), ".", "one"), -EEXIST); });
                EXPECT_LOGGED(log, "Credential 'one' set twice, ignoring.");
                ASSERT_EQ(symlink("one", "link"), 0);
                EXPECT_EQ(open_credential_file_for_write(dir.get(), ".", "link"), -EEXIST);
                EXPECT_EQ(vxtest::mode_of("one") & 07777, 0400u);

                EXPECT_TRUE(credential_size_ok(&c, "a", 1024 * 1024));
                c.total_size = 1024 * 1024 - 1;
                EXPECT_TRUE(credential_size_ok(&c, "a", 1));
                EXPECT_FALSE(credential_size_ok(&c, "a", 2));
                c.target_dir_fd = -EBADF;
        });
}

} // namespace
