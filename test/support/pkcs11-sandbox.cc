// PKCS#11 test fixtures: the scripted module, the p11-kit sandbox and softhsm2 tokens.
#include "pkcs11-sandbox.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/keyctl.h>

#include <stdexcept>

#include "environment.h"
#include "fd-util.h"
#include "files.h"
#include "missing-peer.h"

namespace vxtest {

namespace {

// Gives tests PKCS#11 tokens in two ways: a scripted module loaded into the test process, whose
// state the test edits directly, and softhsm2 tokens driven through command line tools.
// in_pkcs11_sandbox() first covers the p11-kit module directory with an empty tmpfs, and
// add_p11_module() then fills it, so a SoftHsm belongs inside the sandbox body. Its constructor
// publishes the configuration through SOFTHSM2_CONF, and init_token() has to come before tool() or
// write_object(), which find the token by label.
bool is_directory(const char *path) {
        struct stat st;
        return stat(path, &st) >= 0 && S_ISDIR(st.st_mode);
}

constexpr const char *kModulesDir = "/usr/share/p11-kit/modules";

} // namespace

const char *ScriptedPkcs11::path() {
        return VX_TEST_PKCS11_SCRIPTED;
}

ScriptedPkcs11::ScriptedPkcs11() {
        // What runs inside a token walk finds p11-kit loaded.
        if (dlopen_p11kit() < 0)
                throw std::runtime_error("cannot load p11-kit");
        // RTLD_LOCAL keeps the module's C_ functions out of the global symbol scope, so they are
        // reached only through dlsym() and the function list.
        dl_ = dlopen(path(), RTLD_NOW | RTLD_LOCAL);
        if (!dl_)
                throw std::runtime_error(std::string("cannot open the scripted module: ") + dlerror());
        auto get_list = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST **)>(dlsym(dl_, "C_GetFunctionList"));
        auto get_state = reinterpret_cast<p11::State *(*) (void)>(dlsym(dl_, "vxtest_p11_state"));
        if (!get_list || !get_state || get_list(&m_) != CKR_OK)
                throw std::runtime_error("the scripted module lacks its entry points");
        // The state belongs to the library, not to this object, and may hold what an earlier user
        // left there. It is therefore overwritten, then given one default slot, whose id 1 is the
        // default argument of open() and token_info().
        state_ = get_state();
        *state_ = p11::State{};
        state_->slots.emplace_back();
}

// Pointers and references from m(), state() and slot() must not be used after this, as the library
// may be unmapped.
ScriptedPkcs11::~ScriptedPkcs11() {
        dlclose(dl_);
}

// Without CKF_RW_SESSION the session is read-only. A failure is recorded but does not stop the
// test, which then gets CK_INVALID_HANDLE if the module wrote no handle.
CK_SESSION_HANDLE ScriptedPkcs11::open(CK_SLOT_ID id) const {
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        EXPECT_EQ(m_->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        return s;
}

CK_TOKEN_INFO ScriptedPkcs11::token_info(CK_SLOT_ID id) const {
        CK_TOKEN_INFO info = {};
        EXPECT_EQ(m_->C_GetTokenInfo(id, &info), CKR_OK);
        return info;
}

void in_pkcs11_sandbox(const std::function<void(Sandbox &)> &body, Location where) {
        run_in_sandbox(
                {},
                [&](Sandbox &sb) {
                        if (!is_directory(kModulesDir))
                                VX_SKIP_MISSING_PEER()
                                        << kModulesDir << " is missing: no p11-kit module directory to hide";
                        ASSERT_EQ(mount("tmpfs", kModulesDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
                                << strerror(errno);
                        // The system's configuration, where there is one, is hidden too; the user's lives in $HOME.
                        if (is_directory("/etc/pkcs11")) {
                                ASSERT_EQ(mount("tmpfs", "/etc/pkcs11", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
                                        << strerror(errno);
                        }
                        // A null name joins a new anonymous session keyring, so keys cached in the
                        // caller's session keyring stay out of the body's.
                        if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0) < 0)
                                GTEST_SKIP() << "no session keyring: " << strerror(errno);
                        set_environment({"PIN", "CREDENTIALS_DIRECTORY", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                                         "SOFTHSM2_CONF", "P11_KIT_DEBUG"},
                                        {{"HOME", sb.root.c_str()}, {"VEXMORA_ASK_PASSWORD_KEYRING_TYPE", "session"}});
                        // dup2() does not copy the close-on-exec flag, so commands started by the
                        // body inherit this standard input, and a prompt reads end of file instead
                        // of waiting.
                        OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                        ASSERT_EQ(dup2(null.get(), STDIN_FILENO), STDIN_FILENO);
                        body(sb);
                },
                where);
}

void add_p11_module(const std::string &name, const std::string &library) {
        write_file(std::string(kModulesDir) + "/" + name + ".module", "module: " + library + "\n");
}

// The variable is set in this process, so that a softhsm2 library loaded here and the tools
// started later read the same configuration.
SoftHsm::SoftHsm(const Sandbox &sb) : dir_(sb.root + "/softhsm") {
        make_dirs(dir_ + "/tokens");
        write_file(dir_ + "/softhsm2.conf", "directories.tokendir = " + dir_ +
                                                    "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                    "slots.removable = false\n");
        setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
        add_p11_module("softhsm2", library());
}

const char *SoftHsm::library() {
        return "/usr/lib/softhsm/libsofthsm2.so";
}

// Each call takes another uninitialized slot, so labels should differ for tool() to pick out one
// token.
void SoftHsm::init_token(const std::string &label) const {
        run_command("softhsm2-util --init-token --free --label '" + label + "' --so-pin " + kSoPin + " --pin " + kPin +
                    " 2>&1");
}

std::string SoftHsm::tool(const std::string &label, const std::string &args) const {
        return run_command(std::string("pkcs11-tool --module ") + library() + " --token-label '" + label +
                           "' --login --pin " + kPin + " " + args + " 2>&1");
}

// pkcs11-tool reads the id as hex digits: "01" is the single byte 0x01.
void SoftHsm::write_object(const std::string &label, const std::string &der_path, const std::string &type,
                           const std::string &id, const std::string &object_label) const {
        tool(label,
             "--write-object '" + der_path + "' --type " + type + " --id " + id + " --label '" + object_label + "'");
}

} // namespace vxtest
