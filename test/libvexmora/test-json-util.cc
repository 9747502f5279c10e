// Tests of the JSON forms of the system's own data: device numbers, interface indexes, log
// levels, byte arrays and addresses, names, paths, environment blocks, process references and
// descriptor descriptions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fd-util.h"
#include "json-text.h"
#include "json-util.h"
#include "log-capture.h"
#include "pidref.h"
#include "poisoned.h"
#include "strv.h"
#include "temp-dir.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-json.h"

using vxtest::Poisoned;

using vxtest::json_format;
using vxtest::json_parse;

namespace {

// A row with a number and a row with an expected value are independent: check_boundaries compares
// the return code and the destination separately, so a callback that returns the right error after
// writing something still fails.
template <class T>
struct Boundary {
        const char *json;
        vx_json_dispatch_flags flags;
        // Compared exactly, so a row pins the particular errno. An interface index of 2147483648,
        // for instance, has to give -ERANGE, where a bad 0 gives -EINVAL.
        int want;
        std::optional<T> value; // nullopt: the destination stays untouched
};

// Runs one dispatch callback over its rows, with a fresh destination per row so that a write from
// one row can't hide in the next. The callback takes an untyped pointer, so the compiler can't
// check T: the caller has to name the type the callback really writes. T can't be deduced from the
// braced rows either, which is why each call spells it out.
template <class T>
void check_boundaries(vx_json_dispatch_callback cb, const std::vector<Boundary<T>> &cases) {
        for (const auto &c : cases) {
                // The same JSON text can appear with different flags, so the trace needs both to
                // identify a failing row.
                SCOPED_TRACE(testing::Message() << c.json << " flags " << c.flags);
                OwnedJsonVariant v = json_parse(c.json);
                Poisoned<T> out;
                EXPECT_EQ(cb("f", v.get(), c.flags, out.put()), c.want);
                if (c.value)
                        EXPECT_TRUE(out.after(0, *c.value));
                else
                        EXPECT_TRUE(out.untouched());
        }
}

// Gives this boot's id in the text form that process references carry. The characters are copied
// into the returned string before the local buffer goes away. The check is an EXPECT because
// gtest's ASSERT macros only work in functions returning void.
std::string boot_id_string() {
        vx_id128_t id;
        EXPECT_EQ(vx_id128_get_boot(&id), 0);
        char s[VX_ID128_STRING_MAX];
        return vx_id128_to_string(id, s);
}

} // namespace

// Device numbers are checked in both directions over the same limits. Major 4095 is the largest
// 12-bit value and minor 1048575 (0xFFFFF) the largest 20-bit one, so 4096 and 1048576 are the
// first to be refused. Device 0 is written as null, and null reads back as 0.
TEST(JsonDevnum, BuildAndDispatch) {
        const struct {
                dev_t dev;
                const char *json;
        } built[] = {
                {makedev(8, 1), R"({"major":8,"minor":1})"},
                {0, "null"},
                {makedev(4095, 0xFFFFF), R"({"major":4095,"minor":1048575})"},
        };
        for (const auto &c : built) {
                OwnedJsonVariant v;
                ASSERT_EQ(json_variant_new_devnum(v.put(), c.dev), 0);
                EXPECT_EQ(json_format(v.get()), c.json);
        }

        // Both keys are required and no others are allowed: a missing minor gives -ENXIO, an extra
        // key -EADDRNOTAVAIL. The number may also come as a decimal string. In the failing rows
        // the dev_t stays untouched even where major alone was valid, so a half-read object must
        // never reach the destination.
        check_boundaries<dev_t>(json_dispatch_devnum,
                                {
                                        {R"({"major":8,"minor":1})", 0, 0, makedev(8, 1)},
                                        {R"({"major":4095,"minor":1048575})", 0, 0, makedev(4095, 0xFFFFF)},
                                        {R"({"major":"8","minor":1})", 0, 0, makedev(8, 1)},
                                        {"null", 0, 0, dev_t{0}},
                                        {R"({"major":4096,"minor":0})", 0, -EINVAL, std::nullopt},
                                        {R"({"major":0,"minor":1048576})", 0, -EINVAL, std::nullopt},
                                        {R"({"major":8})", 0, -ENXIO, std::nullopt},
                                        {R"({"major":8,"minor":1,"x":0})", 0, -EADDRNOTAVAIL, std::nullopt},
                                        {"[8,1]", 0, -EINVAL, std::nullopt},
                                });
}

// Both callbacks write an int but treat the edges differently. An interface index of 0 needs
// VX_JSON_RELAX when given as a number, yet null yields 0 without it; relaxing doesn't admit -1.
// 2147483648 is one above INT_MAX and gives -ERANGE.
TEST(JsonDispatchUtil, IndexesAndLevels) {
        check_boundaries<int>(json_dispatch_ifindex, {
                                                             {"0", 0, -EINVAL, std::nullopt},
                                                             {"0", VX_JSON_RELAX, 0, 0},
                                                             {"-1", VX_JSON_RELAX, -EINVAL, std::nullopt},
                                                             {"7", 0, 0, 7},
                                                             {"null", 0, 0, 0},
                                                             {"2147483648", 0, -ERANGE, std::nullopt},
                                                     });
        // Levels run from 0 to 7. Null gives -1, a result the number -1 can't produce because it
        // is refused.
        check_boundaries<int>(json_dispatch_log_level, {
                                                               {"8", 0, -EINVAL, std::nullopt},
                                                               {"7", 0, 0, 7},
                                                               {"0", 0, 0, 0},
                                                               {"-1", 0, -EINVAL, std::nullopt},
                                                               {"null", 0, 0, -1},
                                                       });
}

// The integer callbacks that refuse a number say why.
TEST(JsonDispatchUtil, RefusedNumbersSayWhy) {
        // All rows return -EINVAL, so only the message tells the reasons apart. A null field name
        // is printed as 'n/a'. Signals may be written as decimal strings, and the text for "x"
        // says so; UIDs and GIDs may not, so "1000" in quotes is refused as not being an integer
        // at all.
        const struct {
                vx_json_dispatch_callback cb;
                const char *name, *json, *message;
        } cases[] = {
                {json_dispatch_ifindex, "f", "0", "JSON field 'f' is out of bounds for an interface index."},
                {json_dispatch_log_level, "f", "8", "JSON field 'f' is not a valid log level."},
                {vx_json_dispatch_signal, "f", "65", "JSON field 'f' is not a valid signal."},
                {vx_json_dispatch_signal, nullptr, "0", "JSON field 'n/a' is not a valid signal."},
                {vx_json_dispatch_signal, "f", R"("x")",
                 "JSON field 'f' is not an integer, nor one formatted as decimal string."},
                {vx_json_dispatch_uid_gid, "f", "65535", "JSON field 'f' is not a valid UID/GID."},
                {vx_json_dispatch_uid_gid, "f", R"("1000")", "JSON field 'f' is not an integer."},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.message);
                OwnedJsonVariant v = json_parse(c.json);
                // One int serves all callbacks in the table because uid_t has the same size on
                // Linux. Its content isn't checked here.
                int out = 0;
                // VX_JSON_LOG is what asks the callback to report the refusal. The call has to run
                // inside the lambda for its output to be captured.
                std::string log =
                        vxtest::capture_log([&] { EXPECT_EQ(c.cb(c.name, v.get(), VX_JSON_LOG, &out), -EINVAL); });
                EXPECT_LOGGED(log, c.message);
        }
}

// Byte arrays are stricter than the scalar forms: elements must be real numbers from 0 to 255, so
// the string "2" is refused, and so are null and a base64 string. Base64 and hex have functions of
// their own, exercised further down.
TEST(JsonDispatchUtil, BytesAndAddresses) {
        const struct {
                const char *json;
                int want;
                std::vector<uint8_t> bytes; // with want < 0: the old buffer stays
        } cases[] = {
                {"[1,2,255]", 0, {1, 2, 255}}, {"[]", 0, {}},
                {"[1,2,300]", -EINVAL, {}},    {"[1,-2]", -EINVAL, {}},
                {R"([1,"2"])", -EINVAL, {}},   {R"("AQI=")", -EINVAL, {}},
                {"null", -EINVAL, {}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.json);
                OwnedJsonVariant v = json_parse(c.json);
                // The old buffer comes from the heap because a successful dispatch replaces it,
                // and the test frees whichever buffer is left. strdup also puts a NUL after the
                // three bytes, so the terminator check below holds for refused input as well.
                struct iovec iov = {.iov_base = strdup("old"), .iov_len = 3};
                EXPECT_EQ(json_dispatch_byte_array_iovec("f", v.get(), 0, &iov), c.want);
                std::vector<uint8_t> want = c.want < 0 ? std::vector<uint8_t>{'o', 'l', 'd'} : c.bytes;
                // Checked first because the next lines read through the pointer. It also applies
                // to the empty array, which must still yield a buffer, holding just the NUL.
                ASSERT_NE(iov.iov_base, nullptr);
                EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(iov.iov_base),
                                               static_cast<uint8_t *>(iov.iov_base) + iov.iov_len),
                          want);
                EXPECT_EQ(static_cast<uint8_t *>(iov.iov_base)[iov.iov_len], 0); // NUL behind the bytes
                free(iov.iov_base);
        }

        // The address is compared as the raw s_addr, in network byte order, so the four elements
        // must land in memory in the order they are written. Exactly four are accepted: three or
        // five give -EINVAL, as does an element of 256.
        struct in_addr lo;
        ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &lo), 1);
        check_boundaries<uint32_t>(json_dispatch_in_addr, {
                                                                  {"[127,0,0,1]", 0, 0, lo.s_addr},
                                                                  {"[1,2,3]", 0, -EINVAL, std::nullopt},
                                                                  {"[1,2,3,4,5]", 0, -EINVAL, std::nullopt},
                                                                  {"[1,2,3,256]", 0, -EINVAL, std::nullopt},
                                                          });

        // The decoded data is 'a', a zero byte and 0xff. The zero in the middle means the length
        // has to be checked on its own and the content compared with memcmp, as string functions
        // would stop after one byte.
        struct iovec iov = {.iov_base = strdup("old"), .iov_len = 3};
        OwnedJsonVariant v = json_parse(R"("YQD/")");
        ASSERT_EQ(json_dispatch_unbase64_iovec("f", v.get(), 0, &iov), 0);
        EXPECT_EQ(iov.iov_len, 3u);
        EXPECT_EQ(memcmp(iov.iov_base, "a\0\xff", 3), 0);
        // Malformed base64 must merely fail, without a fixed errno, while a value that isn't a
        // string gives -EINVAL. After both, the length is still 3 from the earlier success, and
        // that buffer is freed below.
        v = json_parse(R"("!!!")");
        EXPECT_LT(json_dispatch_unbase64_iovec("f", v.get(), 0, &iov), 0);
        v = json_parse("5");
        EXPECT_EQ(json_dispatch_unbase64_iovec("f", v.get(), 0, &iov), -EINVAL);
        EXPECT_EQ(iov.iov_len, 3u);
        free(iov.iov_base);

        v = json_parse(R"("6100ff")");
        // Unlike the dispatch callbacks above, this function gets iov purely as output. The struct
        // still carries the pointer just freed, so the call must overwrite it and neither read nor
        // free it. The same holds for json_variant_unbase64_iovec below.
        ASSERT_EQ(json_variant_unhex_iovec(v.get(), &iov), 0);
        EXPECT_EQ(memcmp(iov.iov_base, "a\0\xff", 3), 0);
        free(iov.iov_base);
        // Without a destination the function only validates: six hex digits pass, and the five
        // digits that follow fail because they don't make whole bytes.
        EXPECT_EQ(json_variant_unhex_iovec(v.get(), nullptr), 0);
        v = json_parse(R"("6100f")");
        EXPECT_LT(json_variant_unhex_iovec(v.get(), nullptr), 0);
        v = json_parse(R"("YQD/")");
        ASSERT_EQ(json_variant_unbase64_iovec(v.get(), &iov), 0);
        EXPECT_EQ(iov.iov_len, 3u);
        free(iov.iov_base);
}

// A success with a nullptr result means that null cleared the string. VX_JSON_RELAX widens user
// names to "Alice.Smith" but still refuses the all-digit "1000". Paths must be absolute and
// non-empty; a ".." component passes unless VX_JSON_STRICT is set.
TEST(JsonDispatchUtil, NamesPathsAndEnvironment) {
        const struct {
                vx_json_dispatch_callback cb;
                const char *json;
                vx_json_dispatch_flags flags;
                int want;
                const char *result; // with want < 0: the old string stays
        } cases[] = {
                {json_dispatch_user_group_name, R"("alice")", 0, 0, "alice"},
                {json_dispatch_user_group_name, R"("Alice.Smith")", 0, -EINVAL, nullptr},
                {json_dispatch_user_group_name, R"("Alice.Smith")", VX_JSON_RELAX, 0, "Alice.Smith"},
                {json_dispatch_user_group_name, R"("1000")", VX_JSON_RELAX, -EINVAL, nullptr},
                {json_dispatch_user_group_name, "1", 0, -EINVAL, nullptr},
                {json_dispatch_user_group_name, "null", 0, 0, nullptr},
                {json_dispatch_path, R"("a/b")", 0, -EINVAL, nullptr},
                {json_dispatch_path, R"("/a/../b")", 0, 0, "/a/../b"},
                {json_dispatch_path, R"("/a/../b")", VX_JSON_STRICT, -EINVAL, nullptr},
                {json_dispatch_path, R"("/a/b")", VX_JSON_STRICT, 0, "/a/b"},
                {json_dispatch_path, R"("")", 0, -EINVAL, nullptr},
                {json_dispatch_path, "[]", 0, -EINVAL, nullptr},
                {json_dispatch_path, "null", 0, 0, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.json << " flags " << c.flags);
                OwnedJsonVariant v = json_parse(c.json);
                // Allocated on the heap since a successful callback replaces it. The final free
                // handles the old string, the new one, or the null pointer left by JSON null.
                char *s = strdup("old");
                EXPECT_EQ(c.cb("f", v.get(), c.flags, &s), c.want);
                EXPECT_STREQ(s, c.want < 0 ? "old" : c.result);
                free(s);
        }

        // The const variant stores a pointer into the JSON value instead of a copy, hence the
        // pointer comparison. That is also why a string literal can be the initial value: nothing
        // may free it. The result is valid only as long as the variant lives, and v is reassigned
        // in the loop below.
        const char *borrowed = "old";
        OwnedJsonVariant v = json_parse(R"("alice")");
        ASSERT_EQ(json_dispatch_const_user_group_name("f", v.get(), 0, &borrowed), 0);
        EXPECT_EQ(borrowed, vx_json_variant_string(v.get()));

        // A later assignment replaces an earlier one in its place: A=1, B=2, A=3 becomes A=3, B=2.
        // One bad entry refuses the whole list and keeps OLD=1, even if valid entries came before
        // it. Null and an empty array both clear the list.
        const struct {
                const char *json;
                int want;
                std::vector<std::string> result;
        } env[] = {
                {R"(["A=1","B=2","A=3"])", 0, {"A=3", "B=2"}},
                {R"([])", 0, {}},
                {R"(["A"])", -EINVAL, {"OLD=1"}},
                {R"(["A=1",1])", -EINVAL, {"OLD=1"}},
                {R"("A=1")", -EINVAL, {"OLD=1"}},
                {"null", 0, {}},
        };
        for (const auto &c : env) {
                SCOPED_TRACE(c.json);
                OwnedStrv l{strv_new("OLD=1")};
                v = json_parse(c.json);
                EXPECT_EQ(json_dispatch_strv_environment("f", v.get(), 0, inout(l)), c.want);
                std::vector<std::string> got;
                // The test on l before the dereference lets a null list and a list with no entries
                // both count as empty.
                for (char **i = l.get(); i && *i; i++)
                        got.emplace_back(*i);
                EXPECT_EQ(got, c.result);
        }
}

TEST(JsonPidRef, BuildOwnProcess) {
        PidRef self = PIDREF_NULL;
        PidRefGuard guard{&self};
        // Pid 0 selects the calling process, which is why the results are compared with getpid().
        ASSERT_EQ(pidref_set_pid(&self, 0), 0);
        // The descriptor is tested first, so an id is only requested when there is a pidfd to take
        // it from. The exact text expected below needs that id, so the test can't run without it.
        if (self.fd < 0 || pidref_acquire_pidfd_id(&self) < 0)
                GTEST_SKIP() << "pidfds without ids of their own here";

        OwnedJsonVariant v;
        ASSERT_EQ(json_variant_new_pidref(v.put(), &self), 0);
        EXPECT_EQ(json_format(v.get()), "{\"pid\":" + std::to_string(getpid()) +
                                                ",\"pidfdId\":" + std::to_string(self.pidfd_id) + ",\"bootId\":\"" +
                                                boot_id_string() + "\"}");

        // What was built is what strict dispatch verifies.
        PidRef back = PIDREF_NULL;
        PidRefGuard back_guard{&back};
        ASSERT_EQ(json_dispatch_pidref("f", v.get(), VX_JSON_STRICT, &back), 0);
        EXPECT_EQ(back.pid, getpid());
        EXPECT_GE(back.fd, 0);
        EXPECT_EQ(back.pidfd_id, self.pidfd_id);

        // A reference marked -EREMOTE keeps its pid and pidfd id but is written without a boot id.
        // In the next one an id of 0 counts as unknown, so only the pid appears.
        PidRef remote = {.pid = 7, .fd = -EREMOTE, .pidfd_id = 99};
        ASSERT_EQ(json_variant_new_pidref(v.put(), &remote), 0);
        EXPECT_EQ(json_format(v.get()), R"({"pid":7,"pidfdId":99})");
        PidRef bare = {.pid = 7, .fd = -EBADF, .pidfd_id = 0};
        ASSERT_EQ(json_variant_new_pidref(v.put(), &bare), 0);
        EXPECT_EQ(json_format(v.get()), R"({"pid":7})");
        // A null pointer and an unset reference must both be written as null. The cast gives the
        // list a single element type. back is released here and again by its guard at the end of
        // the test, so pidref_done has to leave it in a state that can be released twice.
        for (PidRef *p : {static_cast<PidRef *>(nullptr), &back}) {
                if (p)
                        pidref_done(p);
                ASSERT_EQ(json_variant_new_pidref(v.put(), p), 0);
                EXPECT_EQ(json_format(v.get()), "null");
        }
}

TEST(JsonPidRef, Dispatch) {
        PidRef self = PIDREF_NULL;
        PidRefGuard guard{&self};
        ASSERT_EQ(pidref_set_pid(&self, 0), 0);
        // Lacking pidfd ids doesn't skip this test as a whole; only the rows marked needs_ids are
        // left out.
        bool have_ids = self.fd >= 0 && pidref_acquire_pidfd_id(&self) >= 0;
        std::string pid = std::to_string(getpid());
        std::string boot = boot_id_string();
        // The rows for a process from another boot need a well-formed id that differs from the
        // current one. The second constant is used only if the first happens to be this boot's id.
        std::string other_boot = boot == "0123456789abcdef0123456789abcdef" ? "fedcba98765432100123456789abcdef"
                                                                            : "0123456789abcdef0123456789abcdef";

        // Pid 0 is refused by default; relaxed, it yields pid INT_MIN with fd -EBADF, but not when
        // a pidfd id comes with it. A foreign boot id gives a remote reference: pid 7 and id 5 are
        // kept and fd is -EREMOTE. Strict dispatch gives -ESRCH instead. A plain pid leaves
        // pidfd_id at 0, so the id isn't looked up unless the input names one.
        const struct {
                std::string json;
                vx_json_dispatch_flags flags;
                int want;
                int32_t pid; // 0: the destination keeps its old reference
                int fd;      // -1: any descriptor
                uint64_t pidfd_id;
                bool needs_ids = false;
        } cases[] = {
                {pid, 0, 0, getpid(), -1, 0},
                {"\"" + pid + "\"", 0, 0, getpid(), -1, 0},
                {R"({"pid":)" + pid + "}", VX_JSON_STRICT, 0, getpid(), -1, 0},
                {R"("0")", 0, -EINVAL, 0, 0, 0},
                {R"("0")", VX_JSON_RELAX, 0, INT_MIN, -EBADF, 0},
                {"0", VX_JSON_RELAX, 0, INT_MIN, -EBADF, 0},
                {R"({"pid":0,"pidfdId":5})", VX_JSON_RELAX, -EINVAL, 0, 0, 0},
                {"-5", 0, -EINVAL, 0, 0, 0},
                {"2147483648", 0, -EINVAL, 0, 0, 0},
                {R"("abc")", 0, -EINVAL, 0, 0, 0},
                {"[1]", 0, -EINVAL, 0, 0, 0},
                {R"({"pidfdId":5})", 0, -ENXIO, 0, 0, 0},
                {R"({"pid":7,"pidfdId":5,"bootId":")" + other_boot + "\"}", 0, 0, 7, -EREMOTE, 5},
                {R"({"pid":7,"pidfdId":5,"bootId":")" + other_boot + "\"}", VX_JSON_STRICT, -ESRCH, 0, 0, 0},
                {R"({"pid":)" + pid + R"(,"pidfdId":)" + std::to_string(self.pidfd_id) + R"(,"bootId":")" + boot +
                         "\"}",
                 VX_JSON_STRICT, 0, getpid(), -1, self.pidfd_id, true},
                // A pidfd id that isn't the process's: tolerated, then the real id is kept, unless strict.
                {R"({"pid":)" + pid + R"(,"pidfdId":1})", 0, 0, getpid(), -1, self.pidfd_id, true},
                {R"({"pid":)" + pid + R"(,"pidfdId":1})", VX_JSON_STRICT, -ESRCH, 0, 0, 0, true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.json << " flags " << c.flags);
                if (c.needs_ids && !have_ids)
                        continue;
                OwnedJsonVariant v = json_parse(c.json.c_str());
                // Distinctive values make a stray write by a failing dispatch visible. The
                // negative fd means the guard has no descriptor to close.
                PidRef p = {.pid = 1234567, .fd = -EBADF, .pidfd_id = 42};
                PidRefGuard pg{&p};
                EXPECT_EQ(json_dispatch_pidref("f", v.get(), c.flags, &p), c.want);
                if (c.want < 0) {
                        EXPECT_EQ(p.pid, 1234567);
                        EXPECT_EQ(p.pidfd_id, 42u);
                        continue;
                }
                EXPECT_EQ(p.pid, c.pid);
                // A descriptor is expected exactly when the process's own reference got one, so
                // the rows also hold where pidfds aren't available.
                if (c.fd == -1)
                        EXPECT_EQ(p.fd >= 0, self.fd >= 0);
                else
                        EXPECT_EQ(p.fd, c.fd);
                EXPECT_EQ(p.pidfd_id, c.pidfd_id);
        }

        OwnedJsonVariant null_v = json_parse("null");
        PidRef p = PIDREF_NULL;
        // Starting from a copy of the live reference shows that null clears a destination that was
        // set. p has no guard, so the dispatch itself has to release what the copy holds.
        ASSERT_EQ(pidref_copy(&self, &p), 0);
        EXPECT_EQ(json_dispatch_pidref("f", null_v.get(), 0, &p), 0);
        EXPECT_FALSE(pidref_is_set(&p));
}

TEST(JsonFdInfo, DescribesWhatIsOpen) {
        vxtest::TempDir dir{"json-util"};
        std::string path = dir.path() + "/file";
        OwnedFd fd{open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)};
        ASSERT_GE(fd.get(), 0);
        // The mode passed to open is reduced by the umask, while fchmod sets it exactly. The
        // "0640" expected below depends on this call.
        ASSERT_EQ(fchmod(fd.get(), 0640), 0);
        ASSERT_EQ(write(fd.get(), "12345", 5), 5);
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);

        OwnedJsonVariant v;
        ASSERT_EQ(json_variant_new_fd_info(v.put(), fd.get()), 0);
        EXPECT_EQ(vx_json_variant_integer(vx_json_variant_by_key(v.get(), "fd")), fd.get());
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(v.get(), "path")), path.c_str());
        vx_json_variant *s = vx_json_variant_by_key(v.get(), "stat");
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(s, "type")), "reg");
        // The mode is octal text with the permission bits only; the file type is reported
        // separately as "type".
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(s, "mode")), "0640");
        EXPECT_EQ(vx_json_variant_unsigned(vx_json_variant_by_key(s, "size")), 5u);
        EXPECT_EQ(vx_json_variant_unsigned(vx_json_variant_by_key(s, "inode")), st.st_ino);
        // The key is left out for a regular file and appears for the character device further
        // down.
        EXPECT_EQ(vx_json_variant_by_key(s, "rdev"), nullptr);
        dev_t dev = 0;
        // Reading the value back with json_dispatch_devnum ties the form written here to the one
        // the dispatcher accepts.
        ASSERT_EQ(json_dispatch_devnum("dev", vx_json_variant_by_key(s, "dev"), 0, &dev), 0);
        EXPECT_EQ(dev, st.st_dev);
        // A handle and a mount id come together, or neither.
        vx_json_variant *handle = vx_json_variant_by_key(v.get(), "fileHandle");
        // The fileHandle key must exist in both cases, as JSON null when there is no handle,
        // whereas mountId is dropped altogether. The handle's bytes belong to the filesystem, so
        // below only their decoding and a non-zero length are checked.
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(vx_json_variant_is_null(handle), vx_json_variant_by_key(v.get(), "mountId") == nullptr);
        if (!vx_json_variant_is_null(handle)) {
                struct iovec bytes = {};
                EXPECT_EQ(json_variant_unbase64_iovec(vx_json_variant_by_key(handle, "handle"), &bytes), 0);
                EXPECT_GT(bytes.iov_len, 0u);
                free(bytes.iov_base);
        }

        // On Linux /dev/null is character device 1:3, which gives rdev a known value to compare.
        OwnedFd null_fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        ASSERT_EQ(json_variant_new_fd_info(v.put(), null_fd.get()), 0);
        s = vx_json_variant_by_key(v.get(), "stat");
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(s, "type")), "chr");
        EXPECT_EQ(json_format(vx_json_variant_by_key(s, "rdev")), R"({"major":1,"minor":3})");

        // AT_FDCWD stands for the current directory and isn't an open descriptor, so no "fd" is
        // reported, but the stat data must still describe a directory.
        ASSERT_EQ(json_variant_new_fd_info(v.put(), AT_FDCWD), 0);
        EXPECT_EQ(vx_json_variant_by_key(v.get(), "fd"), nullptr);
        EXPECT_STREQ(vx_json_variant_string(vx_json_variant_by_key(vx_json_variant_by_key(v.get(), "stat"), "type")),
                     "dir");
}
