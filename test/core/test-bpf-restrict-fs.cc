// The file-system restriction: the words of the setting. File opens against the LSM program are tested in
// the guest (test/vm/test-vm-bpf-restrict-fs.cc), where the BPF LSM loads.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bpf-restrict-fs.h"
#include "log-capture.h"
#include "set.h"

namespace {

std::vector<std::string> sorted(Set *s) {
        std::vector<std::string> v;
        for (const char *n : set_items<const char *>(s))
                v.emplace_back(n);
        std::sort(v.begin(), v.end());
        return v;
}

TEST(BpfRestrictFsParse, WordsBuildTheSet) {
        constexpr auto allow = FILESYSTEM_PARSE_ALLOW_LIST, invert = FILESYSTEM_PARSE_INVERT;
        Set *s = nullptr;
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("ext4", &s, allow, "u.service", "f", 1), 0);
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("tmpfs", &s, allow, "u.service", "f", 1), 0);
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("tmpfs", &s, allow, "u.service", "f", 1), 0);
        EXPECT_EQ(sorted(s), (std::vector<std::string>{"ext4", "tmpfs"}));
        // "~ext4" for an allow list takes it out again.
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("ext4", &s, allow | invert, "u.service", "f", 1), 0);
        EXPECT_EQ(sorted(s), (std::vector<std::string>{"tmpfs"}));
        set_free_free(s);

        // A deny list ("~@network") takes a group's members; a plain word there takes one out again.
        s = nullptr;
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("@network", &s, invert, "u.service", "f", 1), 0);
        EXPECT_TRUE(set_contains(s, "nfs4"));
        EXPECT_TRUE(set_contains(s, "cifs"));
        ASSERT_EQ(bpf_restrict_fs_parse_filesystem("nfs4", &s, FilesystemParseFlags(0), "u.service", "f", 1), 0);
        EXPECT_FALSE(set_contains(s, "nfs4"));
        EXPECT_TRUE(set_contains(s, "cifs"));
        set_free_free(s);
}

TEST(BpfRestrictFsParse, UnknownGroupLevel) {
        for (bool log : {true, false}) {
                Set *s = nullptr;
                int r = -1;
                std::string out = vxtest::capture_log([&] {
                        log_set_max_level(LOG_INFO);
                        r = bpf_restrict_fs_parse_filesystem("@nosuchgroup", &s,
                                                             log ? FILESYSTEM_PARSE_LOG : FilesystemParseFlags(0),
                                                             "u.service", "u.service", 7);
                });
                EXPECT_EQ(r, 0);
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(out.find("bpf-restrict-fs: Unknown filesystem group, ignoring: @nosuchgroup") !=
                                  std::string::npos,
                          log)
                        << out;
        }
}

} // namespace
