// Kernel keyring keys: descriptions and payloads of keys made by keyctl in a private session keyring.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/keyctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "keyring-util.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// In a forked child: a fresh anonymous session keyring, so the machine's keyrings stay untouched
// and the keys go away with the child.
void join_new_session() {
        // The null name asks for an anonymous keyring. A failed ASSERT_GE only returns from this
        // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0), 0) << strerror(errno);
}

bool have_keyctl() {
        // The shell exits with a non-zero status when it can't find the program, so this covers
        // both a missing and a failing keyctl.
        return system("keyctl --version >/dev/null 2>&1") == 0;
}

// Adds a "user" key to the session keyring with keyctl (payload read from a file, so any size goes).
key_serial_t add_key(const std::string &description, const std::string &payload) {
        vxtest::TempDir tmp{"test-keyring-util"};
        FILE *f = fopen((tmp / "payload").c_str(), "we");
        if (!f)
                return -errno;
        // Written by length, so a payload may hold zero bytes.
        fwrite(payload.data(), 1, payload.size(), f);
        // Closing flushes the stdio buffer; keyctl, started next, would otherwise find the file
        // empty or cut short.
        fclose(f);
        // The description stands in single quotes for the shell, so it must not contain one
        // itself. "@s" is the session keyring, so join_new_session() has to come first.
        std::string cmd = "keyctl padd user '" + description + "' @s <" + (tmp / "payload");
        FILE *p = popen(cmd.c_str(), "re");
        if (!p)
                return -errno;
        long id = -1;
        // keyctl prints the new key's serial number on its standard output.
        if (fscanf(p, "%ld", &id) != 1)
                id = -1;
        // A bad exit status counts as failure even if a number was read. Failures are negative
        // here, so callers test for a serial above 0.
        if (pclose(p) != 0)
                return -1;
        return (key_serial_t) id;
}

TEST(Keyring, ReadAndDescribe) {
        if (!have_keyctl())
                VX_SKIP_MISSING_PEER() << "keyctl (keyutils) is not installed";

        vxtest::run_in_child([] {
                ASSERT_NO_FATAL_FAILURE(join_new_session());

                // The payloads run from 1 to 5000 bytes. The neighbours 100 and 101 would show an
                // off-by-one where a first buffer is just filled or just exceeded.
                struct {
                        std::string description, payload;
                } cases[] = {
                        {"short", "secret"},
                        {"exactly-the-first-buffer", std::string(100, 'a')},
                        {"one-more", std::string(101, 'b')},
                        {std::string(200, 'd'), std::string(5000, 'z')}, // both need a second call
                        {"one", "x"},
                };
                for (const auto &c : cases) {
                        // Cut to 30 characters, as one description is 200 long.
                        SCOPED_TRACE(c.description.substr(0, 30));
                        key_serial_t id = add_key(c.description, c.payload);
                        ASSERT_GT(id, 0);

                        void *data = nullptr;
                        vxtest::Poisoned<size_t> psize;
                        ASSERT_EQ(keyring_read(id, &data, psize.put()), 0);
                        ASSERT_NE(data, nullptr);
                        size_t size = psize.take();
                        EXPECT_EQ(size, c.payload.size());
                        EXPECT_EQ(std::string(static_cast<char *>(data), size), c.payload);
                        // One zero byte follows the payload and is not counted in the size: for
                        // "x" the size is 1 and data[1] is 0.
                        EXPECT_EQ(static_cast<char *>(data)[size], 0);
                        free(data);

                        // Without a data pointer the call still reports the size, and with neither
                        // pointer it only tells whether the key can be read.
                        EXPECT_EQ(keyring_read(id, nullptr, psize.put()), 0);
                        EXPECT_EQ(psize.get(), c.payload.size());
                        EXPECT_EQ(keyring_read(id, nullptr, nullptr), 0);

                        char *d = nullptr;
                        // The result is a string the caller frees. The owner checked below is 0;0,
                        // so the test has to run as root.
                        ASSERT_EQ(keyring_describe(id, &d), 0);
                        std::string desc = d;
                        free(d);
                        // type;uid;gid;perm;description
                        EXPECT_EQ(desc.rfind("user;0;0;", 0), 0u) << desc;
                        // Keeps the subtraction below from wrapping around. For "short" the last
                        // six characters must be ";short"; the semicolon shows that the whole
                        // description was matched and not just its end.
                        ASSERT_GE(desc.size(), c.description.size() + 1);
                        EXPECT_EQ(desc.substr(desc.size() - c.description.size() - 1), ";" + c.description);
                }
        });
}

TEST(Keyring, MissingKeyLeavesOutputs) {
        vxtest::run_in_child([] {
                ASSERT_NO_FATAL_FAILURE(join_new_session());
                key_serial_t missing = INT32_MAX; // serials are handed out at random, far below this in practice
                vxtest::Poisoned<void *> data;
                vxtest::Poisoned<size_t> size;
                vxtest::Poisoned<char *> d;
                // No key is created here, so this test runs without keyctl too.
                EXPECT_EQ(keyring_read(missing, data.put(), size.put()), -ENOKEY);
                EXPECT_EQ(keyring_describe(missing, d.put()), -ENOKEY);
                // A failed call must leave the outputs alone, so a caller's initial values
                // survive.
                EXPECT_TRUE(data.untouched());
                EXPECT_TRUE(size.untouched());
                EXPECT_TRUE(d.untouched());
        });
}

TEST(Keyring, UnreadableKey) {
        if (!have_keyctl())
                VX_SKIP_MISSING_PEER() << "keyctl (keyutils) is not installed";
        vxtest::run_in_child([] {
                ASSERT_NO_FATAL_FAILURE(join_new_session());
                key_serial_t id = add_key("locked", "secret");
                ASSERT_GT(id, 0);
                // Only "view" for the owner, nothing for the possessor: describable, not readable.
                ASSERT_EQ(system(("keyctl setperm " + std::to_string(id) + " 0x00010000").c_str()), 0);
                vxtest::Poisoned<size_t> size;
                // Asking for the size alone needs read permission as well.
                EXPECT_EQ(keyring_read(id, nullptr, size.put()), -EACCES);
                EXPECT_TRUE(size.untouched());
                char *d = nullptr;
                // Describing needs only the "view" permission that is left.
                EXPECT_EQ(keyring_describe(id, &d), 0);
                free(d);
        });
}

} // namespace
