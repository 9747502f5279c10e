// The run-time binding of Debian's libcryptsetup, its messages in our log, the token directory taken from the
// environment, and the LUKS2 token helpers and key derivation on headers made and read back by cryptsetup. The
// library is only ever loaded in sandboxed children, each a fresh process, since a loaded library stays loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cryptsetup-util.h"
#include "files.h"
#include "json-text.h"
#include "loaded-library.h"
#include "log-listeners.h"
#include "log.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using vxtest::JournalListener;
using vxtest::library_of;
using vxtest::run_command;

// The messages that arrived, with their priority, that contain text.
std::vector<std::pair<std::string, std::string>> messages_with(JournalListener &journal, const std::string &text) {
        // Reading drains the journal, so messages without the text are thrown away too. A second
        // call only sees what was logged after the first.
        std::vector<std::pair<std::string, std::string>> found;
        for (auto &m : vxtest::drain_messages(journal))
                if (m.second.find(text) != std::string::npos)
                        found.push_back(std::move(m));
        return found;
}

// The file the loader finds for the library's name, as ldconfig's cache lists it.
std::string installed_library() {
        // The result is empty when the cache has no entry for the name, and the tests take that as
        // a reason to skip.
        std::string cache = run_command("ldconfig -p");
        // The tab in front and the space behind pin the whole name: an entry for
        // "libcryptsetup.so.12.9" or for a name that merely ends the same way does not match.
        size_t at = cache.find("\tlibcryptsetup.so.12 ");
        if (at == std::string::npos)
                return "";
        // An entry reads like "\tlibcryptsetup.so.12 (libc6,x86-64) => /lib/libcryptsetup.so.12".
        // Both searches start at the entry, so the arrow and the line end found are its own and
        // not those of an earlier line.
        size_t arrow = cache.find("=> ", at), end = cache.find('\n', at);
        // The path begins 3 characters after the arrow's start, past "=> ", and the same 3 come
        // off the length. It is resolved because the name in the cache is usually a symlink, while
        // the tests compare it with the file a function was loaded from and mount over it.
        return vxtest::real_path(cache.substr(arrow + 3, end - arrow - 3));
}

// The string is the library's own name for the function, without the "sym_" prefix; the pointer is
// what the sym_ variable holds when the macro is evaluated.
#define SLOT(name) std::pair<const char *, void *>(#name, reinterpret_cast<void *>(sym_##name))

// A function and not a constant table, because the pointers are copied on each call: a list built
// before the load keeps the values from before it. The optional crypt_token_set_external_path is
// left out, since a load succeeds without it.
std::vector<std::pair<const char *, void *>> required_slots() {
        return {
                SLOT(crypt_activate_by_passphrase),
                SLOT(crypt_activate_by_signed_key),
                SLOT(crypt_activate_by_volume_key),
                SLOT(crypt_deactivate_by_name),
                SLOT(crypt_format),
                SLOT(crypt_free),
                SLOT(crypt_get_cipher),
                SLOT(crypt_get_cipher_mode),
                SLOT(crypt_get_data_offset),
                SLOT(crypt_get_device_name),
                SLOT(crypt_get_dir),
                SLOT(crypt_get_type),
                SLOT(crypt_get_uuid),
                SLOT(crypt_get_verity_info),
                SLOT(crypt_get_volume_key_size),
                SLOT(crypt_header_restore),
                SLOT(crypt_init),
                SLOT(crypt_init_by_name),
                SLOT(crypt_keyslot_add_by_volume_key),
                SLOT(crypt_keyslot_destroy),
                SLOT(crypt_keyslot_max),
                SLOT(crypt_load),
                SLOT(crypt_metadata_locking),
                SLOT(crypt_reencrypt_init_by_passphrase),
                SLOT(crypt_reencrypt_run),
                SLOT(crypt_resize),
                SLOT(crypt_resume_by_volume_key),
                SLOT(crypt_set_data_device),
                SLOT(crypt_set_data_offset),
                SLOT(crypt_set_debug_level),
                SLOT(crypt_set_log_callback),
                SLOT(crypt_set_metadata_size),
                SLOT(crypt_set_pbkdf_type),
                SLOT(crypt_suspend),
                SLOT(crypt_token_json_get),
                SLOT(crypt_token_json_set),
                SLOT(crypt_token_max),
                SLOT(crypt_token_status),
                SLOT(crypt_volume_key_get),
                SLOT(crypt_volume_key_keyring),
        };
}

#undef SLOT

// Whether the library has the call that sets the token directory (Debian 12's 2.6 has not). Loads it: only for
// a child that is about to load it anyway.
bool library_sets_token_path(const std::string &library) {
        // The handle is separate from the one dlopen_cryptsetup() takes, so closing it below only
        // drops this function's own reference.
        void *dl = dlopen(library.c_str(), RTLD_NOW);
        bool found = dl && dlsym(dl, "crypt_token_set_external_path");
        if (dl)
                dlclose(dl);
        return found;
}

// The order matters here: the first load has to come before the probe for the optional call, and
// the log is read once for both counts before anything is loaded again.
TEST(CryptsetupDlopen, DebianLibraryOnce) {
        vxtest::with_journal([](JournalListener &journal) {
                std::string library = installed_library();
                if (library.empty())
                        VX_SKIP_MISSING_PEER() << "libcryptsetup12 is not installed";

                // 1 means that this call did the loading. Later calls return 0, and a failure is
                // negative.
                ASSERT_EQ(dlopen_cryptsetup(), 1);
                for (auto &[name, f] : required_slots()) {
                        SCOPED_TRACE(name);
                        // Fatal, unlike the check after it, so that a null pointer is never looked
                        // up in library_of.
                        ASSERT_NE(f, nullptr);
                        EXPECT_EQ(library_of(f), library);
                }
                bool has_path_call = library_sets_token_path(library);
                // The optional slot is filled exactly when the library offers the function, and
                // its absence must not make the load fail.
                EXPECT_EQ(sym_crypt_token_set_external_path != nullptr, has_path_call);
                // Taken as one batch, since draining for the first message would discard the
                // second one.
                auto messages = vxtest::drain_messages(journal);
                // Priority and full text must both match, so a message logged at another level
                // counts as 0. "7" is the debug priority.
                auto count = [&](const std::string &m) {
                        return std::count(messages.begin(), messages.end(),
                                          std::pair<std::string, std::string>{"7", m});
                };
                EXPECT_EQ(count("Loaded 'libcryptsetup.so.12' via dlopen()"), 1);
                EXPECT_EQ(count("libcryptsetup too old, does not include crypt_token_set_external_path."),
                          has_path_call ? 0 : 1);

                // The repeated load and the request for logging both succeed without loading
                // again, which the absence of a new "via dlopen()" message confirms.
                EXPECT_EQ(dlopen_cryptsetup(), 0);
                EXPECT_EQ(cryptsetup_enable_logging(nullptr), 0);
                EXPECT_TRUE(messages_with(journal, "via dlopen()").empty());

                // The library's own messages come through, its debug output included.
                struct crypt_device *cd = nullptr;
                // The device does not exist, so the call must fail, and the library's complaint
                // names the path. That gives a text to search for which only this call can have
                // produced.
                EXPECT_LT(sym_crypt_init(&cd, "/tmp/vx-no-such-device"), 0);
                auto about = messages_with(journal, "/tmp/vx-no-such-device");
                EXPECT_NE(std::find_if(about.begin(), about.end(), [](auto &m) { return m.first == "7"; }),
                          about.end());
        });
}

// A token directory in the environment, in a fresh process for each case: what is refused, and what a library
// without the call does with a good one.
TEST(CryptsetupDlopen, TokenPathFromTheEnvironment) {
        // The errors are the strerror() texts that end the logged message. The last two
        // directories pass the checks and get "Operation not supported" only from a library that
        // lacks the call.
        const struct {
                const char *what;
                std::string path;
                const char *error; // of the debug message; NULL: none
        } cases[] = {
                {"relative", "tokens", "Invalid argument"},
                {"missing", "/tmp/vx-tokens/missing", "No such file or directory"},
                {"file", "/tmp/vx-tokens/file", "Not a directory"},
                {"group-writable", "/tmp/vx-tokens/group", "Operation not permitted"},
                {"writable by others", "/tmp/vx-tokens/others", "Operation not permitted"},
                {"owned by another user", "/tmp/vx-tokens/user", "Operation not permitted"},
                {"good", "/tmp/vx-tokens/good", "Operation not supported"},
                {"good, through a symlink", "/tmp/vx-tokens/link", "Operation not supported"},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                // A skip or a failed assertion in the body only leaves this lambda. The loop then
                // goes on with the next case.
                vxtest::with_journal([&](JournalListener &journal) {
                        std::string library = installed_library();
                        if (library.empty())
                                VX_SKIP_MISSING_PEER() << "libcryptsetup12 is not installed";
                        vxtest::make_dir("/tmp/vx-tokens");
                        vxtest::write_file("/tmp/vx-tokens/file", "");
                        vxtest::make_dir("/tmp/vx-tokens/group", 0775);
                        vxtest::make_dir("/tmp/vx-tokens/others", 0757);
                        vxtest::make_dir("/tmp/vx-tokens/user", 0755);
                        // Giving a directory away takes privileges, which the body is expected to
                        // have. The mode stays 0755, so the owner is the only thing wrong with
                        // this directory.
                        ASSERT_EQ(chown("/tmp/vx-tokens/user", 1000, 1000), 0) << strerror(errno);
                        vxtest::make_dir("/tmp/vx-tokens/good", 0755);
                        // The target is relative and resolves from the link's own directory, to
                        // /tmp/vx-tokens/good.
                        ASSERT_EQ(symlink("good", "/tmp/vx-tokens/link"), 0);
                        // make_dir's modes pass through the umask.
                        ASSERT_EQ(chmod("/tmp/vx-tokens/group", 0775), 0);
                        // With a umask of 022, 0775 and 0757 would both have become 0755, and the
                        // two writable cases would have turned into good ones.
                        ASSERT_EQ(chmod("/tmp/vx-tokens/others", 0757), 0);
                        // Set before the load, because the directory is handed over then and not
                        // on later calls.
                        ASSERT_EQ(setenv("VEXMORA_CRYPTSETUP_TOKEN_PATH", c.path.c_str(), 1), 0);

                        // Still 1 with a refused directory: the setting is ignored with a message,
                        // and the library stays usable.
                        ASSERT_EQ(dlopen_cryptsetup(), 1);
                        const char *error = c.error;
                        // A library that has the call takes a good directory without complaint.
                        if (library_sets_token_path(library) && strcmp(error, "Operation not supported") == 0)
                                error = nullptr;
                        // The path itself may be missing from a wrong message, so the search uses
                        // the fixed words and the comparison below checks the rest.
                        auto found = messages_with(journal, "external token path");
                        if (!error) {
                                EXPECT_TRUE(found.empty());
                                return;
                        }
                        // Comparing the whole list also proves that the message came exactly once.
                        // For the relative case it ends in "to 'tokens', ignoring: Invalid
                        // argument".
                        std::vector<std::pair<std::string, std::string>> want = {
                                {"7", "Failed to set the libcryptsetup external token path to '" + c.path +
                                              "', ignoring: " + error}};
                        EXPECT_EQ(found, want);
                });
        }

        // Unset: nothing to say.
        vxtest::with_journal([](JournalListener &journal) {
                if (installed_library().empty())
                        VX_SKIP_MISSING_PEER() << "libcryptsetup12 is not installed";
                // The variable may have been inherited from the environment the tests were started
                // in.
                ASSERT_EQ(unsetenv("VEXMORA_CRYPTSETUP_TOKEN_PATH"), 0);
                ASSERT_EQ(dlopen_cryptsetup(), 1);
                EXPECT_TRUE(messages_with(journal, "external token path").empty());
        });
}

// Globals, because the slot takes a plain function pointer, which cannot carry captured state.
// They are written in the child, so each round starts again with an empty list.
std::vector<std::string> token_paths_set;
int token_path_result = 0;
int record_token_path(const char *path) {
        // Copied into a string, so the record does not depend on how long the caller keeps the
        // path.
        token_paths_set.emplace_back(path);
        return token_path_result;
}

// With a library that has the call (here: the slot filled in before the load, which a library without the
// function leaves alone), the directory is handed over on the first load only, and its refusal is logged.
TEST(CryptsetupDlopen, TokenPathHandedOverOnce) {
        // 0 stands for a library that accepts the directory. -EINVAL stands for one that refuses
        // it, which strerror() turns into "Invalid argument" in the message.
        for (int result : {0, -EINVAL}) {
                SCOPED_TRACE(result);
                vxtest::with_journal([&](JournalListener &journal) {
                        std::string library = installed_library();
                        if (library.empty())
                                VX_SKIP_MISSING_PEER() << "libcryptsetup12 is not installed";
                        // The load would overwrite the slot with the library's function, and the
                        // recorder would never be called.
                        if (library_sets_token_path(library))
                                GTEST_SKIP() << "the library's own call would take the slot";
                        vxtest::make_dir("/tmp/tokens", 0755);
                        ASSERT_EQ(setenv("VEXMORA_CRYPTSETUP_TOKEN_PATH", "/tmp/tokens", 1), 0);
                        token_path_result = result;
                        // This has to be in place before the load below, which is the only one
                        // that hands the directory over.
                        sym_crypt_token_set_external_path = record_token_path;

                        ASSERT_EQ(dlopen_cryptsetup(), 1);
                        // One entry in the list after two loads shows that the second did not hand
                        // the directory over again.
                        ASSERT_EQ(dlopen_cryptsetup(), 0);
                        EXPECT_EQ(token_paths_set, std::vector<std::string>{"/tmp/tokens"});
                        auto found = messages_with(journal, "external token path");
                        if (result == 0)
                                EXPECT_TRUE(found.empty());
                        else
                                EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                                                         {"7", "Failed to set the libcryptsetup external token path "
                                                               "to '/tmp/tokens', ignoring: Invalid argument"}}));
                });
        }
}

// With the library's file emptied, every helper says that support is not installed.
TEST(CryptsetupDlopen, NotInstalled) {
        // Nothing may load the library before the mount in this process: a copy already in memory
        // would satisfy the load, and the empty file would not be noticed.
        vxtest::with_journal([](JournalListener &journal) {
                std::string library = installed_library();
                if (library.empty())
                        VX_SKIP_MISSING_PEER() << "libcryptsetup12 is not installed";
                vxtest::write_file("/tmp/empty", "");
                // The name is still found in the loader's cache, but an empty file is no ELF
                // object, so dlopen() fails on it. Mounting over the file leaves the installed one
                // unchanged.
                vxtest::bind_mount("/tmp/empty", library);

                OwnedJsonVariant token = vxtest::json_parse(R"({"type":"vexmora-tpm2","keyslots":["0"]})");
                // Never looked at: the load fails first.
                auto *cd = reinterpret_cast<struct crypt_device *>(uintptr_t(1));
                // Holds a marker value, so the test can tell a result that was never written from
                // one that was set to null.
                vxtest::Poisoned<vx_json_variant *> v;
                // Each helper below has to give the same error by itself, so a caller may use any
                // of them without having called dlopen_cryptsetup() first.
                EXPECT_EQ(dlopen_cryptsetup(), -EOPNOTSUPP);
                EXPECT_EQ(cryptsetup_enable_logging(nullptr), -EOPNOTSUPP);
                EXPECT_EQ(cryptsetup_set_minimal_pbkdf(cd), -EOPNOTSUPP);
                EXPECT_EQ(cryptsetup_get_token_as_json(cd, 0, nullptr, v.put()), -EOPNOTSUPP);
                EXPECT_TRUE(v.untouched());
                EXPECT_EQ(cryptsetup_add_token_json(cd, token.get()), -EOPNOTSUPP);
                // A failed load leaves the slots null. They may only be called after a load that
                // returned 0 or more.
                EXPECT_EQ(sym_crypt_init, nullptr);

                // The text after the colon is the loader's and is not compared. Several calls
                // failed above, so the number of messages is left open and only the first is
                // checked.
                auto found = messages_with(journal, "libcryptsetup.so.12 is not installed: ");
                ASSERT_FALSE(found.empty());
                EXPECT_EQ(found[0].first, "7");
        });
}

// The glue is called directly, as the library would call it, so this test needs no library. The
// text contains "%s" on purpose: it has to arrive unchanged, as data and not as a format.
TEST(CryptsetupLog, LevelsMapped) {
        vxtest::with_journal([](JournalListener &journal) {
                const struct {
                        int level;
                        std::vector<std::pair<std::string, std::string>> logged;
                } cases[] = {
                        {CRYPT_LOG_NORMAL, {{"5", "50% %s done"}}},
                        {CRYPT_LOG_ERROR, {{"3", "50% %s done"}}},
                        {CRYPT_LOG_VERBOSE, {{"6", "50% %s done"}}},
                        {CRYPT_LOG_DEBUG, {{"7", "50% %s done"}}},
                        {5, {{"3", "Unknown libcryptsetup log level: 5"}, {"3", "50% %s done"}}},
                        {CRYPT_LOG_DEBUG_JSON, {{"3", "Unknown libcryptsetup log level: -2"}, {"3", "50% %s done"}}},
                };
                // An unknown level is not dropped. Level 5, for example, first gives an error
                // naming the number and then the message itself, also at priority 3.
                for (auto &c : cases) {
                        SCOPED_TRACE(c.level);
                        cryptsetup_log_glue(c.level, "50% %s done", nullptr);
                        EXPECT_EQ(vxtest::drain_messages(journal), c.logged);
                }

                // Levels the log leaves out are not logged.
                log_set_max_level(LOG_INFO);
                // Debug is priority 7, above the limit of 6 set by LOG_INFO, so it is left out;
                // verbose maps to 6 and is just let through. This comes last because the limit
                // stays in force for the rest of the process.
                cryptsetup_log_glue(CRYPT_LOG_DEBUG, "not shown", nullptr);
                cryptsetup_log_glue(CRYPT_LOG_VERBOSE, "shown", nullptr);
                EXPECT_EQ(vxtest::drain_messages(journal),
                          (std::vector<std::pair<std::string, std::string>>{{"6", "shown"}}));
        });
}

// LUKS2 volumes in files, inside a sandbox (the library and the tool keep their locks below /run).
class LuksTokens : public testing::Test {
      protected:
        static constexpr char kVolume[] = "/tmp/volume.luks";

        // A volume made by cryptsetup, with key slot 0 behind a fast key derivation.
        static void format_volume() {
                // Written without a newline: a key file is taken byte for byte, and a later test
                // opens the slot with the same string as its passphrase.
                vxtest::write_file("/tmp/key", "vx-test-passphrase");
                // 20 << 20 is 20 MiB, or 20971520 bytes. The default LUKS2 header area takes 16
                // MiB of that, so a little is left for data.
                ASSERT_EQ(truncate_file(kVolume, 20 << 20), 0);
                int status = 0;
                // 1000 is the lowest iteration count cryptsetup accepts for pbkdf2. The error
                // output is merged into the normal one so that the skip message can show why
                // formatting failed.
                std::string out = run_command(std::string("cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 "
                                                          "--pbkdf-force-iterations 1000 --key-file /tmp/key ") +
                                                      kVolume + " 2>&1",
                                              &status);
                if (status != 0)
                        VX_SKIP_MISSING_PEER() << "cryptsetup luksFormat failed or is not installed: " << out;
        }

        static int truncate_file(const char *path, off_t size) {
                // truncate() does not create files, so the file has to exist first. It then grows
                // to its size as a hole, without data being written.
                vxtest::write_file(path, "");
                return truncate(path, size);
        }

        // The volume's header, loaded.
        static OwnedCryptDevice load() {
                // Either 1 or 0 will do, depending on whether this process has loaded the library
                // before.
                EXPECT_GE(dlopen_cryptsetup(), 0);
                // The checks in here are not fatal, because gtest's fatal ones cannot be used in a
                // function that returns a value. If crypt_init fails the result is empty, so
                // callers assert on it before using it.
                OwnedCryptDevice cd;
                EXPECT_EQ(sym_crypt_init(cd.put(), kVolume), 0);
                if (cd) {
                        EXPECT_EQ(sym_crypt_load(cd.get(), CRYPT_LUKS2, nullptr), 0);
                }
                return cd;
        }

        // Runs the body with a freshly formatted volume. Each test gets its own, so the slots and
        // tokens one test adds are not seen by another.
        static void in_sandbox(const std::function<void()> &body) {
                vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                        // A fatal failure in format_volume only returns from that function. The
                        // wrapper passes it on, so the body does not run on a half-made volume.
                        ASSERT_NO_FATAL_FAILURE(format_volume());
                        // A skip likewise only ends format_volume and has to be checked for here.
                        if (testing::Test::IsSkipped())
                                return;
                        body();
                });
        }
};

TEST_F(LuksTokens, AddedTokenShowsInTheDump) {
        in_sandbox([] {
                OwnedCryptDevice cd = load();
                ASSERT_TRUE(cd);
                const char *text = R"({"type":"vexmora-tpm2","keyslots":["0"],"tpm2-pcrs":[7],"tpm2-blob":"AAEC"})";
                OwnedJsonVariant token = vxtest::json_parse(text);
                // The volume has no tokens yet, so this one lands in slot 0 and the same text
                // added again in slot 1.
                ASSERT_EQ(cryptsetup_add_token_json(cd.get(), token.get()), 0);
                // A second one goes into the next free slot.
                ASSERT_EQ(cryptsetup_add_token_json(cd.get(), token.get()), 0);
                // The context is released before the tool opens the same volume, so what follows
                // is read from the header on disk.
                cd = nullptr;

                std::string dump = run_command(std::string("cryptsetup luksDump ") + kVolume);
                // Key slots are listed with the same "  0: " pattern further up, so only the part
                // from the token heading on is searched.
                std::string tokens = dump.substr(dump.find("Tokens:"));
                EXPECT_NE(tokens.find("  0: vexmora-tpm2\n\tKeyslot:    0\n"), std::string::npos) << tokens;
                EXPECT_NE(tokens.find("  1: vexmora-tpm2\n"), std::string::npos) << tokens;
                std::string exported = run_command(std::string("cryptsetup token export --token-id 0 ") + kVolume);
                OwnedJsonVariant back = vxtest::json_parse(exported.c_str());
                // Compared as JSON values, because the exported text need not have the spacing of
                // the text that was added.
                EXPECT_TRUE(vx_json_variant_equal(back.get(), token.get())) << exported;
        });
}

// The reverse direction: the tool writes the token and the helper reads it. Slot 3 is chosen so
// that slot 0 stays empty for one of the cases.
TEST_F(LuksTokens, ImportedTokenReadsBack) {
        in_sandbox([] {
                const char *text = R"({"type":"vexmora-fido2","keyslots":["0"],"fido2-credential":"q83v"})";
                vxtest::write_file("/tmp/token.json", text);
                run_command(std::string("cryptsetup token import --token-id 3 --json-file /tmp/token.json ") + kVolume);
                OwnedJsonVariant want = vxtest::json_parse(text);

                OwnedCryptDevice cd = load();
                ASSERT_TRUE(cd);
                // A null type accepts any token. The type is compared in full, so the prefix
                // "vexmora" is refused with -EMEDIUMTYPE, while a slot without a token gives
                // -EINVAL.
                const struct {
                        int idx;
                        const char *type;
                        int r;
                } cases[] = {
                        {3, "vexmora-fido2", 0},      {3, nullptr, 0},       {3, "vexmora-tpm2", -EMEDIUMTYPE},
                        {3, "vexmora", -EMEDIUMTYPE}, {0, nullptr, -EINVAL}, // an empty slot: the library's answer
                        {99, nullptr, -EINVAL},                              // beyond the last slot
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(testing::Message() << c.idx << " " << (c.type ?: "(any)"));
                        // The second argument names the function that releases a variant, since
                        // the successful cases hand out one that has to be freed.
                        vxtest::Poisoned<vx_json_variant *, vx_json_variant_unref> v;
                        ASSERT_EQ(cryptsetup_get_token_as_json(cd.get(), c.idx, c.type, v.put()), c.r);
                        if (c.r < 0) {
                                EXPECT_TRUE(v.untouched());
                                continue;
                        }
                        EXPECT_TRUE(vx_json_variant_equal(v.get(), want.get()));
                        // The token lists key slot "0", so 0 is the slot number here and not just
                        // a sign of success.
                        EXPECT_EQ(cryptsetup_get_keyslot_from_token(v.get()), 0);
                        // Without a place for the result, only the check.
                        EXPECT_EQ(cryptsetup_get_token_as_json(cd.get(), c.idx, c.type, nullptr), 0);
                }
        });
}

TEST_F(LuksTokens, MinimalKeyDerivation) {
        in_sandbox([] {
                OwnedCryptDevice cd = load();
                ASSERT_TRUE(cd);
                constexpr char passphrase[] = "vx-test-passphrase", added[] = "vx-second-passphrase";
                // Must come before the new slot is added: the setting lives in the context and
                // applies to key slots created afterwards, while slot 0 keeps its own parameters.
                ASSERT_EQ(cryptsetup_set_minimal_pbkdf(cd.get()), 0);
                // The existing slot opens the volume key; the new slot gets the minimal derivation.
                char key[64];
                // Used in both directions: the buffer's size goes in, and the length of the volume
                // key comes out and is passed on when the slot is added. 64 bytes hold a 512-bit
                // key, the size of AES-256 in XTS mode.
                size_t key_size = sizeof(key);
                ASSERT_GE(sym_crypt_volume_key_get(cd.get(), CRYPT_ANY_SLOT, key, &key_size, passphrase,
                                                   strlen(passphrase)),
                          0);
                // On success the library returns the number of the slot, so 5 is both what is
                // asked for and what is expected.
                ASSERT_EQ(sym_crypt_keyslot_add_by_volume_key(cd.get(), 5, key, key_size, added, strlen(added)), 5);
                cd = nullptr;

                std::string dump = run_command(std::string("cryptsetup luksDump ") + kVolume);
                size_t at = dump.find("  5: luks2\n");
                ASSERT_NE(at, std::string::npos) << dump;
                // Cut down to slot 5 and what follows it up to the digests. Slot 0 was also made
                // with pbkdf2 and 1000 iterations, so in the whole dump those lines would be found
                // even if the new slot had other settings.
                std::string slot5 = dump.substr(at, dump.find("Digests:") - at);
                for (const char *line : {"\tPBKDF:      pbkdf2\n", "\tHash:       sha512\n", "\tIterations: 1000\n"})
                        EXPECT_NE(slot5.find(line), std::string::npos) << line << slot5;
        });
}

TEST(LuksToken, KeyslotOfAToken) {
        // The errors fall into groups: -ENOENT without the field, -EMEDIUMTYPE when it is not an
        // array of exactly one string, -EINVAL when the string is no plain decimal number, and
        // -ERANGE above the largest int. 2147483647 is therefore still accepted and 2147483648 is
        // not.
        const struct {
                const char *json;
                int r;
        } cases[] = {
                {R"({"keyslots":["3"]})", 3},
                {R"({"keyslots":["0"]})", 0},
                {R"({"keyslots":["010"]})", 10}, // decimal, never octal
                {R"({"keyslots":["2147483647"]})", 2147483647},
                {R"({"keyslots":["3","4"]})", -EMEDIUMTYPE},
                {R"({"keyslots":[3]})", -EMEDIUMTYPE},
                {R"({"keyslots":[]})", -EMEDIUMTYPE},
                {R"({"keyslots":"3"})", -EMEDIUMTYPE},
                {R"({"keyslots":null})", -EMEDIUMTYPE},
                {R"({"keyslots":["-1"]})", -EINVAL},
                {R"({"keyslots":["0x3"]})", -EINVAL},
                {R"({"keyslots":["three"]})", -EINVAL},
                {R"({"keyslots":[""]})", -EINVAL},
                {R"({"keyslots":["2147483648"]})", -ERANGE},
                {R"({"keyslots":["99999999999999999999"]})", -ERANGE},
                {R"({"type":"vexmora-tpm2"})", -ENOENT},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.json);
                OwnedJsonVariant v = vxtest::json_parse(c.json);
                EXPECT_EQ(cryptsetup_get_keyslot_from_token(v.get()), c.r);
        }
}

// What the library hands out for a token, replaced after the load: texts that no header it writes would hold.
const char *token_text = nullptr;
// Set together with the text before each call. The fake returns both as they are, whatever device
// and index it is given.
int token_error = 0;
int fake_token_json_get(struct crypt_device *, int, const char **ret) {
        *ret = token_text;
        return token_error;
}

TEST(LuksToken, TypeAndTextOfAToken) {
        vxtest::run_in_child([] {
                if (dlopen_cryptsetup() < 0)
                        VX_SKIP_MISSING_PEER() << "libcryptsetup12 is not installed";
                // Replaced after the load, which would otherwise fill the slot with the library's
                // function again.
                sym_crypt_token_json_get = fake_token_json_get;
                auto *cd = reinterpret_cast<struct crypt_device *>(uintptr_t(1)); // only handed to the fake

                // The type only matters when one is asked for: the text with nothing but
                // "keyslots" gives -EINVAL for "vexmora-tpm2" and 0 for null. A "type" that is
                // present but is no string counts as a mismatch, -EMEDIUMTYPE.
                const struct {
                        const char *text;
                        int error;
                        const char *type;
                        int r;
                } cases[] = {
                        {R"({"type":"vexmora-tpm2","keyslots":["0"]})", 0, "vexmora-tpm2", 0},
                        {R"({"keyslots":["0"]})", 0, "vexmora-tpm2", -EINVAL},
                        {R"({"keyslots":["0"]})", 0, nullptr, 0},
                        {R"({"type":7})", 0, "vexmora-tpm2", -EMEDIUMTYPE},
                        {R"({"type":null})", 0, "vexmora-tpm2", -EMEDIUMTYPE},
                        {R"({"type":"vexmora-tpm2x"})", 0, "vexmora-tpm2", -EMEDIUMTYPE},
                        {R"(["vexmora-tpm2"])", 0, "vexmora-tpm2", -EINVAL}, // no object, no "type"
                        {R"({"type":)", 0, nullptr, -EINVAL},                // the parser's
                        {"", 0, nullptr, -ENODATA},                          // the parser's
                        {nullptr, -ENOENT, nullptr, -ENOENT},                // the library's
                };
                for (auto &c : cases) {
                        SCOPED_TRACE(c.text ?: "(none)");
                        token_text = c.text;
                        token_error = c.error;
                        vxtest::Poisoned<vx_json_variant *, vx_json_variant_unref> v;
                        // The parser's and the library's errors have to come back unchanged, so
                        // that a caller can tell an empty text (-ENODATA) from a missing token
                        // (-ENOENT).
                        EXPECT_EQ(cryptsetup_get_token_as_json(cd, 0, c.type, v.put()), c.r);
                        if (c.r < 0)
                                EXPECT_TRUE(v.untouched());
                        else
                                EXPECT_TRUE(vx_json_variant_is_array(v.get()) || vx_json_variant_is_object(v.get()));
                }
        });
}

// Looks the names up as the dynamic linker would, among the symbols visible to the whole process.
// A function or slot that is linked in but hidden is not found.
TEST(Cryptsetup, Exported) {
        const char *names[] = {
                "dlopen_cryptsetup",
                "cryptsetup_enable_logging",
                "cryptsetup_log_glue",
                "cryptsetup_set_minimal_pbkdf",
                "cryptsetup_get_token_as_json",
                "cryptsetup_add_token_json",
                "cryptsetup_get_keyslot_from_token",
                "sym_crypt_token_set_external_path",
        };
        for (const char *name : names)
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
        // Only the names are used, with the prefix put back that the list leaves out. The lookup
        // gives the address of the pointer variable, which is not null even while the pointer in
        // it is, so no load is needed.
        for (auto &[name, f] : required_slots())
                EXPECT_NE(dlsym(RTLD_DEFAULT, (std::string("sym_") + name).c_str()), nullptr) << name;
}

} // namespace
