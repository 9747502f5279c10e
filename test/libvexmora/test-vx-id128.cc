// 128-bit identifiers: the text forms, comparison, ID files, the system's own IDs (the invocation ID
// from a real kernel key), and random, digest and application-specific IDs checked against openssl.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <string>
#include <thread>

#include "digest-peer.h"
#include "fd-util.h"
#include "files.h"
#include "hashmap.h"
#include "hex.h"
#include "id128-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "vexmora/vx-id128.h"

// For the poisoned holder's checks; at global scope, where lookup from its template finds it.
static bool operator==(const vx_id128_t &a, const vx_id128_t &b) {
        return vx_id128_equal(a, b);
}

namespace {

// The sixteen bytes run from 0x00 to 0x0f, so each position holds a different value and a swapped
// or reversed byte shows up in the text. Byte 6 is 0x06 and byte 8 is 0x08, so this ID does not
// carry the version 4 marks; tests that parse it also show that plain parsing asks for none.
vx_id128_t counting_id() {
        vx_id128_t id;
        for (unsigned i = 0; i < 16; i++)
                id.bytes[i] = (uint8_t) i;
        return id;
}

TEST(VxId128, ToStringWritesBytesInMemoryOrderLowercase) {
        char buf[33];
        // The text needs 32 digits and a NUL, which is exactly 33 bytes. Filling the buffer first
        // makes a missing terminator or an unwritten digit visible instead of hiding it behind a
        // lucky zero.
        memset(buf, 'x', sizeof(buf));
        // This compares pointers, not text: the function must return the caller's own buffer.
        // Later checks depend on that when they nest the call inside another one.
        EXPECT_EQ(vx_id128_to_string(counting_id(), buf), buf);
        EXPECT_STREQ(buf, "000102030405060708090a0b0c0d0e0f");

        vx_id128_t high;
        // Both hex digits of 0xAB are letters and its top bit is set, so upper-case output or a
        // sign-extended byte would fail here, where the small values of counting_id would not
        // reveal it.
        memset(high.bytes, 0xAB, sizeof(high.bytes));
        EXPECT_STREQ(vx_id128_to_string(high, buf), "abababababababababababababababab");
}

TEST(VxId128, FromStringAcceptsBothFormsInEitherCase) {
        const char *accepted[] = {
                "000102030405060708090a0b0c0d0e0f",
                "000102030405060708090A0B0C0D0E0F",
                "00010203-0405-0607-0809-0a0b0c0d0e0f",
                "00010203-0405-0607-0809-0A0B0C0D0E0F",
        };
        for (const char *s : accepted) {
                SCOPED_TRACE(s);
                vx_id128_t id = VX_ID128_NULL;
                ASSERT_EQ(vx_id128_from_string(s, &id), 0);
                EXPECT_TRUE(vx_id128_equal(id, counting_id()));
                // A null output is allowed, which turns the parser into a pure check of the text.
                EXPECT_EQ(vx_id128_from_string(s, nullptr), 0);
        }
}

TEST(VxId128, FromStringRefusesEverythingElseAndLeavesTheOutputAlone) {
        const char *refused[] = {
                "",
                "000102030405060708090a0b0c0d0e0",     // 31 digits
                "000102030405060708090a0b0c0d0e0f0",   // 33 digits
                "000102030405060708090a0b0c0d0e0f ",   // trailing space
                " 000102030405060708090a0b0c0d0e0f",   // leading space
                "000102030405060708090a0b0c0d0e0g",    // not hex
                "00010203-0405-0607-0809-0a0b0c0d0e0", // dashed, one digit short
                "00010203-0405-0607-08090a0b0c0d0e0f", // a dash missing
                "000102030405-0607-0809-0a0b0c0d0e0f", // the dash at 8 missing: a later one is not accepted
                "00010203-04050607-0809-0a0b0c0d0e0f-",
                "0001020-30405-0607-0809-0a0b0c0d0e0f", // dash at 7
                "00010203--0405-0607-0809-0a0b0c0d0e0f",
                "00010203-0405-0607-0809-0a0b0c0d0e0f0", // one too many
                "0-00102030405060708090a0b0c0d0e0f",
        };
        // The output starts out as a known non-null ID, so a parser that stores digits as it goes,
        // or clears the output on failure, is caught. Many of the refused strings begin with the
        // digits of this same ID, so what such a case can reveal is clearing or a wrong byte
        // rather than a correct partial store.
        const vx_id128_t canary = counting_id();
        for (const char *s : refused) {
                SCOPED_TRACE(s);
                vx_id128_t id = canary;
                EXPECT_EQ(vx_id128_from_string(s, &id), -EINVAL);
                EXPECT_TRUE(vx_id128_equal(id, canary));
        }
        EXPECT_EQ(vx_id128_from_string(nullptr, nullptr), -EINVAL);
}

TEST(VxId128, NullAndEquality) {
        EXPECT_TRUE(vx_id128_is_null(VX_ID128_NULL));
        EXPECT_FALSE(vx_id128_is_null(counting_id()));

        // Any single byte set makes an id non-null and unequal, whichever half it is in.
        for (unsigned i = 0; i < 16; i++) {
                vx_id128_t id = VX_ID128_NULL;
                id.bytes[i] = 1;
                EXPECT_FALSE(vx_id128_is_null(id)) << i;
                EXPECT_FALSE(vx_id128_equal(id, VX_ID128_NULL)) << i;
                // An ID compared with itself must still be equal for every position of the set
                // byte.
                EXPECT_TRUE(vx_id128_equal(id, id)) << i;
        }
}

TEST(VxId128, TextRoundTrip) {
        vx_id128_t id;
        // The values fall by 13 from 0xF0 (240) at i = 0 to 0x2D (45) at i = 15, so nothing wraps,
        // all sixteen differ, and both halves of the byte range are covered.
        for (unsigned i = 0; i < 16; i++)
                id.bytes[i] = (uint8_t) (0xF0 - i * 13);
        char buf[33];
        vx_id128_t back = VX_ID128_NULL;
        ASSERT_EQ(vx_id128_from_string(vx_id128_to_string(id, buf), &back), 0);
        EXPECT_TRUE(vx_id128_equal(back, id));
}

TEST(Id128ReadFd, ByLengthAndForm) {
        const std::string plain = "000102030405060708090a0b0c0d0e0f", uuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";
        const std::string zeros(32, '0');
        // The -EINVAL rows are 13 or 14 bytes long, the lengths of "uninitialized" without and
        // with its newline, but hold other text. Wrong content of 32 bytes or more gives -EUCLEAN
        // instead. One newline may follow an ID, a second one may not. All rows that succeed hold
        // the digits of counting_id, which the loop below relies on.
        struct {
                std::string content;
                Id128Flag flags;
                int result;
        } cases[] = {
                {"", ID128_FORMAT_ANY, -ENOMEDIUM},
                {"uninitialized\n", ID128_FORMAT_ANY, -ENOPKG},
                {"uninitialized", ID128_FORMAT_ANY, -ENOPKG},
                {"abcdefghijklm", ID128_FORMAT_ANY, -EINVAL},
                {"uninitializedX", ID128_FORMAT_ANY, -EINVAL},
                {"uninitialize\n", ID128_FORMAT_ANY, -EINVAL},
                {uuid + "x", ID128_FORMAT_ANY, -EUCLEAN},
                {uuid + "\n\n", ID128_FORMAT_ANY, -EUCLEAN},
                {plain + "0000", ID128_FORMAT_ANY, -EUCLEAN}, // a UUID's length, but no UUID
                {plain, ID128_FORMAT_PLAIN, 0},
                {plain + "\n", ID128_FORMAT_PLAIN, 0},
                {plain + "\n\n", ID128_FORMAT_PLAIN, -EUCLEAN},
                {plain + "x", ID128_FORMAT_PLAIN, -EUCLEAN},
                {plain, ID128_FORMAT_UUID, -EUCLEAN},
                {uuid, ID128_FORMAT_UUID, 0},
                {uuid + "\n", ID128_FORMAT_ANY, 0},
                {uuid, ID128_FORMAT_PLAIN, -EUCLEAN},
                {std::string(32, 'x'), ID128_FORMAT_PLAIN, -EUCLEAN},
                {zeros, ID128_FORMAT_PLAIN | ID128_FORBID_NULL, -ENOMEDIUM},
                {plain + plain, ID128_FORMAT_ANY, -EUCLEAN},
        };
        vxtest::TempDir dir("id128");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.content);
                vxtest::write_file(dir / "id", c.content);
                // With 0xAA in byte 0 the starting value is neither null nor counting_id, so the
                // check after the read can tell "left alone" from both "cleared" and "filled in".
                vx_id128_t id = VX_ID128_NULL;
                id.bytes[0] = 0xAA;
                vx_id128_t before = id;
                EXPECT_EQ(id128_read_at(AT_FDCWD, (dir / "id").c_str(), c.flags, &id), c.result);
                EXPECT_TRUE(vx_id128_equal(id, c.result == 0 ? counting_id() : before));
        }

        vx_id128_t id;
        // The file still holds the last row's content, 64 digits, so this result depends on that
        // row staying last. It shows that bad content is reported even when the caller wants no ID
        // back.
        ASSERT_EQ(id128_read_at(AT_FDCWD, (dir / "id").c_str(), ID128_FORMAT_ANY, nullptr), -EUCLEAN);
        vxtest::write_file(dir / "id", zeros);
        // Zeros are a valid ID unless ID128_FORBID_NULL is given; the table above has the same
        // content refused with that flag.
        ASSERT_EQ(id128_read_at(AT_FDCWD, (dir / "id").c_str(), ID128_FORMAT_PLAIN, &id), 0);
        EXPECT_TRUE(vx_id128_is_null(id));
        EXPECT_EQ(id128_read_at(AT_FDCWD, (dir / "missing").c_str(), ID128_FORMAT_ANY, &id), -ENOENT);
}

TEST(VxId128, BootAndMachineIdsAreTheSystemsOwn) {
        vx_id128_t boot, again, expected;
        ASSERT_EQ(vx_id128_get_boot(&boot), 0);
        // The kernel ends the line with a newline and the parser refuses trailing characters, so
        // only the 36 characters of the UUID form are passed on.
        std::string text = vxtest::read_file("/proc/sys/kernel/random/boot_id");
        ASSERT_EQ(vx_id128_from_string(text.substr(0, 36).c_str(), &expected), 0);
        EXPECT_TRUE(vx_id128_equal(boot, expected));
        ASSERT_EQ(vx_id128_get_boot(&again), 0);
        EXPECT_TRUE(vx_id128_equal(boot, again));
        EXPECT_EQ(vx_id128_get_boot(nullptr), 0);

        // Each thread reads it for itself: a machine ID replaced meanwhile is seen by a new thread only.
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [](vxtest::Sandbox &sb) {
                const char *one = "0123456789abcdef0123456789abcdef\n", *two = "fedcba9876543210fedcba9876543210\n";
                std::string f = sb.root + "/machine-id";
                vxtest::write_file(f, one);
                // The bind mount ties /etc/machine-id to the inode of f, so what is later written
                // to f appears there. This works only while f is rewritten in place; a new file
                // renamed over f would leave the mount showing the old one.
                ASSERT_EQ(mount(f.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0) << strerror(errno);

                char buf[33];
                vx_id128_t id;
                // Each thread is joined before the next step, so they run one after another and
                // may share id, buf and f without a lock. What matters is only that each starts
                // with no machine ID kept from an earlier call.
                std::thread([&] {
                        ASSERT_EQ(vx_id128_get_machine(&id), 0);
                        EXPECT_STREQ(vx_id128_to_string(id, buf), "0123456789abcdef0123456789abcdef");
                        vxtest::write_file(f, two);
                        ASSERT_EQ(vx_id128_get_machine(&id), 0);
                        EXPECT_STREQ(vx_id128_to_string(id, buf), "0123456789abcdef0123456789abcdef");
                }).join();
                std::thread([&] {
                        ASSERT_EQ(vx_id128_get_machine(&id), 0);
                        EXPECT_STREQ(vx_id128_to_string(id, buf), "fedcba9876543210fedcba9876543210");
                }).join();

                // A failure is not kept: once the file is good again, so is the answer.
                vxtest::write_file(f, "uninitialized\n");
                // This has to be a new thread as well: one that had already read a good ID would
                // go on returning it and never see the "uninitialized" content.
                std::thread([&] {
                        EXPECT_EQ(vx_id128_get_machine(&id), -ENOPKG);
                        vxtest::write_file(f, one);
                        EXPECT_EQ(vx_id128_get_machine(&id), 0);
                }).join();
        }));
}

TEST(VxId128, UuidFormAndComparisons) {
        char buf[VX_ID128_UUID_STRING_MAX];
        EXPECT_STREQ(vx_id128_to_uuid_string(counting_id(), buf), "00010203-0405-0607-0809-0a0b0c0d0e0f");

        // The result has three kinds: 1 for equal, 0 for different, and a negative errno for
        // malformed text. A caller that tests it as a plain boolean would take -EINVAL for a
        // match. A null text counts as different, not as an error.
        struct {
                const char *text;
                int equal;
        } cases[] = {
                {"000102030405060708090a0b0c0d0e0f", 1},
                {"00010203-0405-0607-0809-0A0B0C0D0E0F", 1},
                {"000102030405060708090a0b0c0d0e0e", 0},
                {"00010203-0405060708090a0b0c0d0e0f", -EINVAL},
                {nullptr, 0},
        };
        // Streaming a null char pointer is not allowed, so the message substitutes a word for the
        // row without a text.
        for (const auto &c : cases)
                EXPECT_EQ(vx_id128_string_equal(c.text, counting_id()), c.equal) << (c.text ?: "NULL");

        for (const char *v : {"000102030405060708090a0b0c0d0e0f", "000102030405060708090A0B0C0D0E0F",
                              "00010203-0405-0607-0809-0a0b0c0d0e0f"})
                EXPECT_TRUE(id128_is_valid(v)) << v;
        // Two of these have the full 36 characters and fail only on form: one has its first dash
        // at offset 10 instead of 8, the other has an x where that dash belongs.
        for (const char *v : {"", "000102030405060708090a0b0c0d0e0", "00010203-0405-0607-0809-0a0b0c0d0e0g",
                              "0001020304-05-0607-0809-0a0b0c0d0e0f", "00010203x0405-0607-0809-0a0b0c0d0e0f"})
                EXPECT_FALSE(id128_is_valid(v)) << v;

        vx_id128_t id = counting_id();
        // The null ID and malformed text get different errors, and neither touches the output,
        // which is checked after both calls.
        EXPECT_EQ(id128_from_string_nonzero(std::string(32, '0').c_str(), &id), -ENXIO);
        EXPECT_EQ(id128_from_string_nonzero("x", &id), -EINVAL);
        EXPECT_TRUE(vx_id128_equal(id, counting_id()));

        vx_id128_t other = VX_ID128_NULL;
        other.bytes[15] = 1;
        // The match is the last of the two candidates, so a search that looked only at the first
        // would return 0.
        EXPECT_EQ(vx_id128_in_set(id, other, counting_id()), 1);
        EXPECT_EQ(vx_id128_in_set(id, other), 0);
        EXPECT_EQ(vx_id128_in_set_sentinel(id, VX_ID128_NULL), 0);
}

// low is the number 255 and high is 2 to the power 120 when byte 0 is the most significant.
// Reading the bytes in the opposite order, or as native words on a little-endian machine, would
// put them the other way round.
TEST(VxId128, HashOpsOrderLikeBigEndianNumbers) {
        vx_id128_t low = VX_ID128_NULL, high = VX_ID128_NULL;
        low.bytes[15] = 0xff;
        high.bytes[0] = 0x01;
        EXPECT_LT(id128_hash_ops.compare(&low, &high), 0);
        EXPECT_GT(id128_hash_ops.compare(&high, &low), 0);
        EXPECT_EQ(id128_hash_ops.compare(&low, &low), 0);

        // Keys owned by the table are freed with it.
        Hashmap *h = nullptr;
        // The key comes from malloc because the table takes ownership of it and releases it in
        // hashmap_free; a key on the stack would not do with these hash ops, and the test must not
        // free it itself.
        auto *key = static_cast<vx_id128_t *>(malloc(sizeof(vx_id128_t)));
        *key = counting_id();
        // The table pointer starts as null, so this call also creates the table, and 1 reports a
        // new entry. The stored value is non-null so that a hit can be told from the null that a
        // lookup gives for a missing key.
        ASSERT_EQ(hashmap_ensure_put(&h, &id128_hash_ops_free, key, INT_TO_PTR(1)), 1);
        // The probe is a separate object with the same bytes, which shows that keys are found by
        // content and not by address.
        vx_id128_t probe = counting_id();
        EXPECT_EQ(hashmap_get(h, &probe), INT_TO_PTR(1));
        EXPECT_EQ(hashmap_get(h, &low), nullptr);
        hashmap_free(h);
}

TEST(Id128WriteFd, BothFormsRoundTrip) {
        vxtest::TempDir dir("id128-write");
        std::string path = dir / "id";
        struct {
                Id128Flag flags;
                const char *content;
        } cases[] = {
                {ID128_FORMAT_PLAIN, "000102030405060708090a0b0c0d0e0f\n"},
                {ID128_FORMAT_UUID, "00010203-0405-0607-0809-0a0b0c0d0e0f\n"},
                {ID128_FORMAT_PLAIN | ID128_SYNC_AFTER_WRITE, "000102030405060708090a0b0c0d0e0f\n"},
        };
        // All rows write to the same path, so from the second one on the write must succeed over
        // the read-only file that the row before it left behind.
        for (const auto &c : cases) {
                ASSERT_EQ(id128_write_at(AT_FDCWD, path.c_str(), c.flags, counting_id()), 0);
                EXPECT_EQ(vxtest::read_file(path), c.content);
                // The mask covers the set-ID and sticky bits too, so the mode must be exactly
                // read-only for everyone, whatever the umask.
                EXPECT_EQ(vxtest::mode_of(path) & 07777, 0444u);
                vx_id128_t back;
                ASSERT_EQ(id128_read_at(AT_FDCWD, path.c_str(), ID128_FORMAT_ANY, &back), 0);
                EXPECT_TRUE(vx_id128_equal(back, counting_id()));
        }

        // A refused null ID leaves no digits behind: the file reads back as empty text, not as 32
        // zeros.
        EXPECT_EQ(
                id128_write_at(AT_FDCWD, (dir / "null").c_str(), ID128_FORMAT_PLAIN | ID128_FORBID_NULL, VX_ID128_NULL),
                -ENOMEDIUM);
        EXPECT_EQ(vxtest::read_file(dir / "null"), "");
        EXPECT_EQ(id128_write_at(AT_FDCWD, (dir / "missing/id").c_str(), ID128_FORMAT_PLAIN, counting_id()), -ENOENT);
}

TEST(Id128WriteFdDeathTest, TheFormatMustBeExactlyOne) {
        vxtest::TempDir dir("id128-write-death");
        std::string path = dir / "id";
        // ID128_FORMAT_ANY makes sense for reading, but a writer must know which form to produce,
        // so it ends in an assertion instead of an error code. The pattern is a regular
        // expression, hence the escaped parentheses.
        EXPECT_DEATH(id128_write_at(AT_FDCWD, path.c_str(), ID128_FORMAT_ANY, counting_id()),
                     "IN_SET\\(format, ID128_FORMAT_PLAIN, ID128_FORMAT_UUID\\)");
        // A flag that is not a format does not count as one, so giving only the sync flag fails
        // the same assertion.
        EXPECT_DEATH(id128_write_at(AT_FDCWD, path.c_str(), ID128_SYNC_AFTER_WRITE, counting_id()), "IN_SET");
}

TEST(VxId128, MachineIdOfAnotherTree) {
        vxtest::TempDir root("id128-root");
        vxtest::make_dirs(root / "etc");
        root.file("real-id", "fedcba9876543210fedcba9876543210\n");
        // An absolute link is followed inside the tree, not on the host.
        ASSERT_EQ(symlink("/real-id", (root / "etc/machine-id").c_str()), 0);

        vx_id128_t id;
        char buf[VX_ID128_STRING_MAX];
        ASSERT_EQ(id128_get_machine(root.path().c_str(), &id), 0);
        EXPECT_STREQ(vx_id128_to_string(id, buf), "fedcba9876543210fedcba9876543210");

        // The rows rewrite real-id, the target of the link, so the link itself stays in place. The
        // null ID is refused here although id128_read_at accepts it with ID128_FORMAT_PLAIN alone,
        // and the UUID form is refused although ID128_FORMAT_ANY would take it.
        struct {
                const char *content;
                int r;
        } cases[] = {
                {"uninitialized\n", -ENOPKG},
                {"00000000000000000000000000000000\n", -ENOMEDIUM},
                {"fedcba98-7654-3210-fedc-ba9876543210\n", -EUCLEAN}, // plain form only
                {"", -ENOMEDIUM},
        };
        for (const auto &c : cases) {
                root.file("real-id", c.content);
                EXPECT_EQ(id128_get_machine(root.path().c_str(), &id), c.r) << c.content;
        }
        // A tree that does not exist and a tree without the file give the same error.
        EXPECT_EQ(id128_get_machine((root / "nope").c_str(), &id), -ENOENT);
        vxtest::TempDir empty("id128-empty-root");
        EXPECT_EQ(id128_get_machine(empty.path().c_str(), &id), -ENOENT);

        // The running system, however it is named.
        vx_id128_t own, by_root, by_fd;
        // The host may have no usable machine ID, for instance in a build environment, so r is not
        // required to be 0. The test asks only that the four other ways of naming the running
        // system agree with it.
        int r = vx_id128_get_machine(&own);
        EXPECT_EQ(id128_get_machine("/", &by_root), r);
        EXPECT_EQ(id128_get_machine(nullptr, &by_root), r);
        OwnedFd rfd{open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        EXPECT_EQ(id128_get_machine_at(rfd.get(), &by_fd), r);
        EXPECT_EQ(id128_get_machine_at(AT_FDCWD, &by_fd), r);
        // On failure the three IDs were never set, so they may be compared only after success.
        if (r == 0) {
                EXPECT_TRUE(vx_id128_equal(own, by_root));
                EXPECT_TRUE(vx_id128_equal(own, by_fd));
        }
}

// The version is the high half of byte 6, which must be 4, and the variant is the top two bits of
// byte 8, which must be binary 10, so that byte lies between 0x80 and 0xBF. For counting_id the
// bytes are 0x06 and 0x08, and the answer is false.
bool is_v4_uuid(vx_id128_t id) {
        return (id.bytes[6] & 0xF0) == 0x40 && (id.bytes[8] & 0xC0) == 0x80;
}

TEST(VxId128, RandomAndDigestIdsAreVersion4) {
        vx_id128_t a, b;
        ASSERT_EQ(vx_id128_randomize(&a), 0);
        ASSERT_EQ(vx_id128_randomize(&b), 0);
        // After the fixed version and variant bits, 122 random bits remain, so two equal results
        // would mean a broken source and not bad luck.
        EXPECT_FALSE(vx_id128_equal(a, b));
        EXPECT_TRUE(is_v4_uuid(a));
        EXPECT_TRUE(is_v4_uuid(b));
        EXPECT_EQ(vx_id128_randomize(nullptr), -EINVAL);

        // SHA-256 of "abc" begins ba7816bf8f01cfea414140de5dae2223; bytes 6 and 8 are marked.
        char buf[VX_ID128_STRING_MAX];
        // Byte 6 goes from 0xcf to 0x4f, as its high half is replaced by 4; byte 8 goes from 0x41
        // to 0x81, as its top two bits become 10. SIZE_MAX stands for the whole string, while the
        // next call passes a length of 3 and so must hash only the "abc" of "abcdef".
        EXPECT_STREQ(vx_id128_to_string(id128_digest("abc", SIZE_MAX), buf), "ba7816bf8f014fea814140de5dae2223");
        EXPECT_STREQ(vx_id128_to_string(id128_digest("abcdef", 3), buf), "ba7816bf8f014fea814140de5dae2223");
}

// What `openssl mac` computes for HMAC-SHA256 keyed with base over app, cut and marked as we do.
std::string openssl_app_specific(vx_id128_t base, vx_id128_t app) {
        vxtest::TempDir dir("id128-hmac");
        // The application ID is the message, so it goes in as its 16 raw bytes, while the base ID
        // is the key and is given in hex. Swapping the two would give a different result. The
        // length is explicit because the bytes may contain zeros.
        std::string in = dir.file("app", std::string(reinterpret_cast<const char *>(app.bytes), 16));
        std::string out =
                vxtest::run_command("openssl mac -digest SHA256 -macopt hexkey:" +
                                    vxtest::to_hex(std::span<const uint8_t>(base.bytes, 16)) + " -in " + in + " HMAC");
        vx_id128_t id;
        // The MAC is printed as 64 hex digits and only the first 32 are used, two per byte. If the
        // command printed nothing, stoul would throw, so a missing result cannot pass for an ID.
        for (unsigned i = 0; i < 16; i++)
                id.bytes[i] = static_cast<uint8_t>(std::stoul(out.substr(i * 2, 2), nullptr, 16));
        char buf[VX_ID128_STRING_MAX];
        // The return type is std::string, so the text is copied out before the local buffer goes
        // away.
        return vx_id128_to_string(id128_make_v4_uuid(id), buf);
}

TEST(VxId128, AppSpecificIdsMatchOpenssl) {
        vx_id128_t app;
        ASSERT_EQ(vx_id128_from_string("2a9d6fe8a8b14a3ab4fe7bb0a2ac3a47", &app), 0);
        // Only the first element is given here; the other two start as zeros and are filled in
        // below, with a random ID and with all bits set, to cover keys of different kinds.
        vx_id128_t bases[3] = {counting_id()};
        ASSERT_EQ(vx_id128_randomize(&bases[1]), 0);
        memset(bases[2].bytes, 0xff, 16);

        char buf[VX_ID128_STRING_MAX];
        for (const vx_id128_t &base : bases) {
                vx_id128_t got, again;
                ASSERT_EQ(vx_id128_get_app_specific(base, app, &got), 0);
                // One side is a char pointer and the other a std::string, so this compares the
                // text and not addresses.
                EXPECT_EQ(vx_id128_to_string(got, buf), openssl_app_specific(base, app));
                ASSERT_EQ(vx_id128_get_app_specific(base, app, &again), 0);
                EXPECT_TRUE(vx_id128_equal(got, again));
        }

        vx_id128_t boot, from_boot, from_get;
        ASSERT_EQ(vx_id128_get_boot(&boot), 0);
        ASSERT_EQ(vx_id128_get_boot_app_specific(app, &from_boot), 0);
        // The boot variant must equal the general derivation applied to the boot ID, so both paths
        // have to use the same key and message. The check after it makes sure the boot ID itself
        // is not handed out.
        ASSERT_EQ(vx_id128_get_app_specific(boot, app, &from_get), 0);
        EXPECT_TRUE(vx_id128_equal(from_boot, from_get));
        EXPECT_FALSE(vx_id128_equal(from_boot, boot));

        // The poisoned holder lets the test see whether a refused call wrote anything. Both
        // refusals are for a null application ID, and one check after them covers both.
        vxtest::Poisoned<vx_id128_t> out;
        EXPECT_EQ(vx_id128_get_app_specific(counting_id(), VX_ID128_NULL, out.put()), -ENXIO);
        EXPECT_EQ(vx_id128_get_boot_app_specific(VX_ID128_NULL, out.put()), -ENXIO);
        EXPECT_TRUE(out.untouched());
        EXPECT_EQ(vx_id128_get_app_specific(counting_id(), app, nullptr), -EINVAL);
}

TEST(VxId128, InvocationIdFromTheEnvironment) {
        struct {
                const char *value;
                int r;
        } cases[] = {
                {"000102030405060708090a0b0c0d0e0f", 0},
                {"00010203-0405-0607-0809-0a0b0c0d0e0f", 0},
                {"00000000000000000000000000000000", -ENOMEDIUM},
                {"xyz", -EUCLEAN},
        };
        // Each row runs in a child of its own because an ID that was read successfully is kept for
        // the thread: in a single process the first row would answer for all that follow. It also
        // keeps the changed environment out of other tests.
        for (const auto &c : cases)
                vxtest::run_in_child([&] {
                        SCOPED_TRACE(c.value);
                        ASSERT_EQ(setenv("INVOCATION_ID", c.value, 1), 0);
                        vxtest::Poisoned<vx_id128_t> id;
                        // Malformed text in the variable gives -EUCLEAN, not the -EINVAL that
                        // vx_id128_from_string returns for such text.
                        EXPECT_EQ(vx_id128_get_invocation(id.put()), c.r);
                        EXPECT_TRUE(id.after(c.r, counting_id()));

                        vx_id128_t app = counting_id(), derived, expected;
                        if (c.r == 0) {
                                ASSERT_EQ(vx_id128_get_invocation_app_specific(app, &derived), 0);
                                ASSERT_EQ(vx_id128_get_app_specific(counting_id(), app, &expected), 0);
                                EXPECT_TRUE(vx_id128_equal(derived, expected));
                                // Kept for the thread: a changed variable is not seen.
                                ASSERT_EQ(setenv("INVOCATION_ID", "xyz", 1), 0);
                                // Success here proves that the kept ID is used, since "xyz" alone
                                // would give -EUCLEAN. It also shows that a null output is
                                // accepted.
                                EXPECT_EQ(vx_id128_get_invocation(nullptr), 0);
                        } else
                                EXPECT_EQ(vx_id128_get_invocation_app_specific(app, &derived), c.r);
                });
}

// A "user" key named "invocation_id" in a fresh session keyring of a forked child, with the given
// payload, permissions (nullopt: what the kernel gives a new key) and owners.
void with_invocation_key(const std::string &payload, std::optional<uint32_t> perm, uid_t uid, gid_t gid,
                         const std::function<void()> &body) {
        vxtest::run_in_child([&] {
                // A variable inherited from whoever runs the tests could supply an ID and hide
                // what the key does.
                ASSERT_EQ(unsetenv("INVOCATION_ID"), 0);
                // A null name asks for a new anonymous session keyring, so no key of the caller's
                // session can be found by accident, and the key added below disappears with the
                // child. Where the kernel or a container filter forbids this, the case is skipped
                // and not failed.
                if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0) < 0)
                        GTEST_SKIP() << "no session keyring: " << strerror(errno);
                // An empty payload stands for no key at all, so body then runs with an empty
                // session keyring.
                if (!payload.empty()) {
                        long key = syscall(SYS_add_key, "user", "invocation_id", payload.data(), payload.size(),
                                           KEY_SPEC_SESSION_KEYRING);
                        ASSERT_GE(key, 0) << strerror(errno);
                        // The owner has to be changed before the permissions: changing it needs
                        // the setattr right, which a new key grants its possessor but which masks
                        // such as 0x0b0b0000 take away.
                        if (uid != 0 || gid != 0) {
                                ASSERT_EQ(syscall(SYS_keyctl, KEYCTL_CHOWN, key, uid, gid, 0), 0) << strerror(errno);
                        }
                        if (perm) {
                                ASSERT_EQ(syscall(SYS_keyctl, KEYCTL_SETPERM, key, *perm, 0, 0), 0) << strerror(errno);
                        }
                }
                body();
        });
}

TEST(VxId128, InvocationIdFromAKernelKey) {
        // The first byte is zero, so the length must be given; treated as a C string the payload
        // would be empty and the helper would add no key.
        const std::string id(reinterpret_cast<const char *>(counting_id().bytes), 16);
        // The mask has one byte each for possessor, user, group and others, from the top. Within a
        // byte 1 is view, 2 is read, 4 is write and 8 is search. So 0x0b is view, read and search,
        // and 0x0f adds write. In 0x09010000 the possessor has no read bit, but the kernel also
        // lets a possessor read a key that it may search.
        struct {
                std::string payload;
                std::optional<uint32_t> perm;
                uid_t uid;
                gid_t gid;
                int r;
        } cases[] = {
                {"", std::nullopt, 0, 0, -ENXIO},                      // no key at all
                {id, 0x0b0b0000, 0, 0, 0},                             // view, read, search for possessor and user
                {id, 0x09010000, 0, 0, 0},                             // less is fine
                {id, std::nullopt, 0, 0, -EPERM},                      // a new key may be written by its possessor
                {id, 0x0b0b0100, 0, 0, -EPERM},                        // viewable by the group
                {id, 0x0f0b0000, 0, 0, -EPERM},                        // writable
                {id, 0x0b0b0000, 4711, 0, -EPERM},                     // someone else's
                {id, 0x0b0b0000, 0, 4711, -EPERM},                     // another group's
                {id.substr(0, 15), 0x0b0b0000, 0, 0, -EUCLEAN},        // not an ID's length
                {std::string(16, '\0'), 0x0b0b0000, 0, 0, -ENOMEDIUM}, // the null ID
        };
        for (const auto &c : cases)
                with_invocation_key(c.payload, c.perm, c.uid, c.gid, [&] {
                        SCOPED_TRACE(testing::Message() << "perm " << std::hex << c.perm.value_or(0) << " uid "
                                                        << std::dec << c.uid << " gid " << c.gid);
                        vxtest::Poisoned<vx_id128_t> got;
                        EXPECT_EQ(vx_id128_get_invocation(got.put()), c.r);
                        EXPECT_TRUE(got.after(c.r, counting_id()));
                });
}

// Runs body as PID 1 of a sandbox that is a container (container names the manager) or is not (""),
// with scratch file systems on /sys (and /proc, for files below it) holding files.
void with_product_files(const char *container, const std::vector<std::pair<std::string, std::string>> &files,
                        const std::function<void()> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                ASSERT_EQ(setenv("container", container, 1), 0);
                // The empty file system hides the real machine's firmware and hypervisor files, so
                // only the files of the case can answer.
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                for (const auto &[path, content] : files)
                        if (path.starts_with("/proc/")) {
                                // One mount is enough however many files lie below /proc, hence
                                // the break. Without such a file the real /proc stays in place.
                                ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                                break;
                        }
                // The files are written only after all mounts are done, because a mount made later
                // would cover those already written.
                for (const auto &[path, content] : files) {
                        vxtest::make_dirs(path.substr(0, path.rfind('/')));
                        vxtest::write_file(path, content);
                }
                body();
        });
}

TEST(Id128GetProduct, SourcesInOrder) {
        const std::string dmi = "/sys/class/dmi/id/product_uuid", dt = "/proc/device-tree/vm,uuid",
                          hv = "/sys/hypervisor/uuid", uuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";
        const std::string other = "f0010203-0405-0607-0809-0a0b0c0d0e0f";
        // Where a later source must not be used, it holds a different or a valid ID, so falling
        // through to it would change the outcome. In the "all ones" row the hypervisor file is
        // valid, yet the result is -EADDRNOTAVAIL: the first source that exists decides. The NUL
        // is built with a count because a literal "\0" would add nothing to the string.
        struct {
                const char *what;
                const char *container;
                std::vector<std::pair<std::string, std::string>> files;
                int r;
        } cases[] = {
                {"firmware table first", "", {{dmi, uuid + "\n"}, {hv, other + "\n"}}, 0},
                {"device tree, its string's NUL", "", {{dt, uuid + std::string(1, '\0')}, {hv, other + "\n"}}, 0},
                {"hypervisor last", "", {{hv, uuid + "\n"}}, 0},
                {"all zeros", "", {{dmi, "00000000-0000-0000-0000-000000000000\n"}}, -EADDRNOTAVAIL},
                {"all ones", "", {{dmi, "ffffffff-ffff-ffff-ffff-ffffffffffff\n"}, {hv, uuid + "\n"}}, -EADDRNOTAVAIL},
                {"a broken source is not skipped", "", {{dmi, "not a uuid\n"}, {hv, uuid + "\n"}}, -EUCLEAN},
                {"UUID form only", "", {{hv, "000102030405060708090a0b0c0d0e0f\n"}}, -EUCLEAN},
                {"no source", "", {}, -ENOENT},
                {"inside a container", "docker", {{dmi, uuid + "\n"}}, -ENOENT},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                with_product_files(c.container, c.files, [&] {
                        vxtest::Poisoned<vx_id128_t> id;
                        EXPECT_EQ(id128_get_product(id.put()), c.r);
                        EXPECT_TRUE(id.after(c.r, counting_id()));
                });
        }
}

// A container as a manager makes one: a PID 1 in new PID and mount namespaces with a /proc of its own,
// where the boot ID file holds boot_id, registered as a machine named name. Inside a sandbox.
class Container {
      public:
        // Three processes take part: this one, an outer child that unshares, and the leader that
        // the child forks. The second fork is needed because CLONE_NEWPID affects only children
        // created afterwards, so the outer child itself never becomes PID 1. The constructor
        // returns only when the leader has finished its mounts.
        Container(const std::string &name, const std::string &boot_id) {
                std::string file = "/run/boot-id-" + name;
                vxtest::write_file(file, boot_id);
                // The ready pipe carries the leader's PID and then one byte to this process.
                // Nothing is ever written to the release pipe; its closing is the signal to stop.
                int ready[2], release[2];
                if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(release, O_CLOEXEC) < 0)
                        throw std::system_error(errno, std::generic_category(), "pipe2");
                OwnedFd ready_read{ready[0]}, ready_write{ready[1]}, release_read{release[0]};
                release_.reset(release[1]);

                outer_ = fork();
                if (outer_ < 0)
                        throw std::system_error(errno, std::generic_category(), "fork");
                if (outer_ == 0) {
                        // The child must drop its copy of the write end before it forks the
                        // leader. Otherwise the container would hold its own release pipe open,
                        // the leader's read would never see the end of file, and the destructor
                        // would wait forever.
                        release_.reset();
                        // Mounts are made private so that the leader's /proc and boot ID file do
                        // not spread back into the surrounding sandbox.
                        if (unshare(CLONE_NEWPID | CLONE_NEWNS) < 0 ||
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                                vxtest::exit_child(EXIT_FAILURE);
                        // The leader reports to this process, which then writes the leader's PID and the
                        // leader's byte in that order: two writers on one pipe would race.
                        int started[2];
                        if (pipe2(started, O_CLOEXEC) < 0)
                                vxtest::exit_child(EXIT_FAILURE);
                        OwnedFd started_read{started[0]}, started_write{started[1]};
                        pid_t leader = fork();
                        if (leader < 0)
                                vxtest::exit_child(EXIT_FAILURE);
                        if (leader == 0) {
                                // The order matters: the fresh /proc shows the new PID namespace
                                // but would cover a boot_id file bound earlier, so the bind mount
                                // comes second.
                                if (mount("proc", "/proc", "proc", 0, nullptr) < 0 ||
                                    mount(file.c_str(), "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) <
                                            0)
                                        vxtest::exit_child(EXIT_FAILURE);
                                char c = 'r';
                                // The byte is sent only after both mounts, so whoever receives it
                                // may rely on the boot ID file being in place.
                                if (write(started_write.get(), &c, 1) != 1)
                                        vxtest::exit_child(EXIT_FAILURE);
                                (void) read(release_read.get(), &c, 1);
                                vxtest::exit_child(EXIT_SUCCESS);
                        }
                        // With this copy closed, a leader that dies early makes the read below
                        // return 0 instead of blocking.
                        started_write.reset();
                        char c;
                        // fork returned the leader's PID as seen from outside the new namespace,
                        // which is the number others need to find it; the leader itself would see
                        // 1.
                        if (read(started_read.get(), &c, 1) != 1 ||
                            write(ready_write.get(), &leader, sizeof leader) != sizeof leader ||
                            write(ready_write.get(), &c, 1) != 1)
                                vxtest::exit_child(EXIT_FAILURE);
                        int status;
                        (void) waitpid(leader, &status, 0);
                        vxtest::exit_child(EXIT_SUCCESS);
                }
                // Closing the write end here makes a failed start visible: the reads below then
                // come up short and the constructor throws instead of hanging.
                ready_write.reset();
                pid_t leader;
                char c;
                if (read(ready_read.get(), &leader, sizeof leader) != sizeof leader ||
                    read(ready_read.get(), &c, 1) != 1)
                        throw std::runtime_error("the container did not start");
                // Registration comes last, so a lookup by name finds only a leader that is already
                // running with its own /proc.
                vxtest::write_file("/run/vexmora/machines/" + name,
                                   "LEADER=" + std::to_string(leader) + "\nCLASS=container\n");
        }
        ~Container() {
                // Closing the pipe must come before the wait: the leader's read ends, it exits,
                // the outer child reaps it and exits too, and only then can waitpid return.
                // Containers created later inherit this write end through fork, so they must be
                // destroyed first, as happens with local variables.
                release_.reset();
                int status;
                (void) waitpid(outer_, &status, 0);
        }
        // Each object owns one child and one pipe end, and a copy would wait for the same child
        // twice.
        Container(const Container &) = delete;
        Container &operator=(const Container &) = delete;

      private:
        pid_t outer_ = 0;
        // The write end of the release pipe; as long as it is open the container keeps running.
        OwnedFd release_;
};

TEST(Id128GetBootForMachine, ReadInsideTheContainer) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::make_dirs("/run/vexmora/machines");
                // Three containers run at once, each with its own boot ID file, so an answer taken
                // from the wrong one would show. The declaration order also gives the reverse
                // order of destruction that the class needs.
                Container good("good", "00010203-0405-0607-0809-0a0b0c0d0e0f\n"), bad("bad", "xyz\n"),
                        null("null", "00000000-0000-0000-0000-000000000000\n");

                vxtest::Poisoned<vx_id128_t> id;
                EXPECT_EQ(id128_get_boot_for_machine("good", id.put()), 0);
                EXPECT_TRUE(vx_id128_equal(id.take(), counting_id()));
                // Text that is no ID and the null ID are both reported as -EIO, unlike the
                // separate codes that reading an ID file gives.
                for (const char *name : {"bad", "null"}) {
                        EXPECT_EQ(id128_get_boot_for_machine(name, id.put()), -EIO) << name;
                        EXPECT_TRUE(id.untouched()) << name;
                }
                EXPECT_EQ(id128_get_boot_for_machine("absent", id.put()), -EHOSTDOWN);
                EXPECT_TRUE(id.untouched());

                // An empty name and a null name both mean the system the caller runs in. Their
                // outputs start as null IDs, so a call that returned 0 without storing anything
                // would fail the comparison.
                vx_id128_t own, empty = VX_ID128_NULL, null_name = VX_ID128_NULL;
                ASSERT_EQ(vx_id128_get_boot(&own), 0);
                EXPECT_EQ(id128_get_boot_for_machine("", &empty), 0);
                EXPECT_EQ(id128_get_boot_for_machine(nullptr, &null_name), 0);
                EXPECT_TRUE(vx_id128_equal(empty, own));
                EXPECT_TRUE(vx_id128_equal(null_name, own));
                // The sandbox's own boot ID must differ from that of the "good" container, which
                // shows that the bind mount stayed inside the container.
                EXPECT_FALSE(vx_id128_equal(own, counting_id()));
        });
}

} // namespace
