// Removing a device-mapper device and cancelling its deferred removal: the requests as the control node
// receives them.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "dm-util.h"
#include "files.h"
#include "sandbox.h"

namespace {

// Shared by capture_ioctl, which fills it, and the tests, which set pending and fail before a call
// and read the rest afterwards. with_control_node resets it ahead of each body, so settings have
// to be made inside the body.
struct Captured {
        std::vector<unsigned long> requests;
        std::vector<unsigned char> status, message; // the records of the last status query and message
        bool pending = true;                        // what the status query reports
        int fail = 0;                               // errno to fail with
};
Captured captured;

// Copies data_size bytes from arg before touching the header, so the record shows what the caller
// sent and not the reply. Each request other than DM_DEV_STATUS lands in message, which is why the
// removal test also looks there for its DM_DEV_REMOVE record.
int capture_ioctl(int fd, unsigned long request, void *arg) {
        (void) fd;
        captured.requests.push_back(request);
        auto *h = static_cast<struct dm_ioctl *>(arg);
        const auto *p = static_cast<const unsigned char *>(arg);
        (request == DM_DEV_STATUS ? captured.status : captured.message).assign(p, p + h->data_size);
        // Comes after the recording, so a request that is made to fail still counts in requests.
        if (captured.fail) {
                errno = captured.fail;
                return -1;
        }
        // The reply goes back through the caller's own header, as with the kernel's ioctl.
        if (request == DM_DEV_STATUS && captured.pending)
                h->flags |= DM_DEFERRED_REMOVE;
        return 0;
}

// In a sandbox with a private /dev: a control node the seam stands behind.
void with_control_node(const std::function<void()> &body) {
        vxtest::SandboxOptions opts;
        opts.private_dev = true;
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                vxtest::make_dir("/dev/mapper");
                vxtest::write_file("/dev/mapper/control", "");
                // Puts pending back to true and fail to 0, and drops records from an earlier body.
                captured = {};
                dm_set_ioctl(capture_ioctl);
                body();
        });
}

TEST(DmUtil, CancelMessageBytes) {
        with_control_node([] {
                // The header's name field has 128 bytes, so 127 characters and the NUL are the
                // longest name that fits.
                const std::string name(127, 'v');
                ASSERT_EQ(dm_deferred_remove_cancel(name.c_str()), 1);
                // The order matters: the status query comes first and the message follows because
                // the query reported a pending removal.
                EXPECT_EQ(captured.requests, (std::vector<unsigned long>{static_cast<unsigned long>(DM_DEV_STATUS),
                                                                         static_cast<unsigned long>(DM_TARGET_MSG)}));

                struct dm_ioctl h;
                ASSERT_EQ(captured.status.size(), sizeof(h));
                memcpy(&h, captured.status.data(), sizeof(h));
                EXPECT_EQ(h.version[0], 4u);
                EXPECT_EQ(std::string(h.name), name);

                // 344 bytes are the 312-byte header, an 8-byte sector and the 24 bytes of the
                // message text, which is 23 characters and its NUL.
                ASSERT_EQ(captured.message.size(), 344u);
                memcpy(&h, captured.message.data(), sizeof(h));
                EXPECT_EQ(h.version[0], 4u);
                EXPECT_EQ(h.version[1], 27u);
                EXPECT_EQ(h.version[2], 0u);
                EXPECT_EQ(h.data_size, 344u);
                EXPECT_EQ(h.data_start, 312u);
                // The status reply had DM_DEFERRED_REMOVE set in its flags; the message must start
                // from clear flags and not carry that over.
                EXPECT_EQ(h.flags, 0u);
                EXPECT_EQ(std::string(h.name), name);
                EXPECT_STREQ(h.uuid, "");

                uint64_t sector;
                // Copied out because a position inside a byte vector is not a uint64_t object to
                // read in place.
                memcpy(&sector, captured.message.data() + 312, sizeof(sector));
                EXPECT_EQ(sector, 0u);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(captured.message.data()) + 320, 24),
                          std::string("@cancel_deferred_remove", 24));
        });
}

// A device without a pending removal (another owner's) gets no message, and its caller nothing to undo.
TEST(DmUtil, NothingPendingSendsNothing) {
        with_control_node([] {
                captured.pending = false;
                EXPECT_EQ(dm_deferred_remove_cancel("x"), 0);
                EXPECT_EQ(captured.requests, std::vector<unsigned long>{static_cast<unsigned long>(DM_DEV_STATUS)});
                EXPECT_TRUE(captured.message.empty());
        });
}

TEST(DmUtil, CancelErrors) {
        with_control_node([] {
                // A name that can't be one is refused before anything is opened.
                ASSERT_EQ(unlink("/dev/mapper/control"), 0);
                // 128 characters leave no room for the NUL. With the control node gone, -ENODEV
                // shows the length is checked first, while the well-formed "x" gets as far as the
                // open and its -ENOENT.
                EXPECT_EQ(dm_deferred_remove_cancel(std::string(128, 'v').c_str()), -ENODEV);
                EXPECT_EQ(dm_deferred_remove_cancel(std::string(300, 'v').c_str()), -ENODEV);
                EXPECT_EQ(dm_deferred_remove_cancel("x"), -ENOENT);
                EXPECT_TRUE(captured.requests.empty());

                // The node has to be back before the loop, or each call would stop at -ENOENT and
                // never reach capture_ioctl.
                vxtest::write_file("/dev/mapper/control", "");
                for (int e : {ENXIO, EBUSY, ENOTTY}) {
                        captured.fail = e;
                        EXPECT_EQ(dm_deferred_remove_cancel("x"), -e);
                }
                // The status query fails first: no message follows.
                EXPECT_EQ(captured.requests.size(), 3u);
                // Three failures gave three requests, one status query each; a message would have
                // filled this record.
                EXPECT_TRUE(captured.message.empty());
        });
}

TEST(DmUtil, RemoveRequestAndErrors) {
        with_control_node([] {
                const std::string name(127, 'r');
                ASSERT_EQ(dm_device_remove(name.c_str()), 0);
                EXPECT_EQ(captured.requests, std::vector<unsigned long>{static_cast<unsigned long>(DM_DEV_REMOVE)});
                // A removal carries no payload: the record is the bare header, and data_start
                // below points right at its end.
                ASSERT_EQ(captured.message.size(), sizeof(struct dm_ioctl));
                struct dm_ioctl h;
                memcpy(&h, captured.message.data(), sizeof(h));
                EXPECT_EQ(h.version[0], 4u);
                EXPECT_EQ(h.data_start, sizeof(struct dm_ioctl));
                EXPECT_EQ(h.flags, 0u);
                EXPECT_EQ(std::string(h.name), name);

                EXPECT_EQ(dm_device_remove(std::string(128, 'r').c_str()), -ENODEV);
                // Still one request, the successful removal, since the 128-character name was
                // refused before the ioctl.
                EXPECT_EQ(captured.requests.size(), 1u);
                captured.fail = EBUSY;
                EXPECT_EQ(dm_device_remove("held"), -EBUSY);
                ASSERT_EQ(unlink("/dev/mapper/control"), 0);
                EXPECT_EQ(dm_device_remove("x"), -ENOENT);
                // The second request is the one for "held", which failed with EBUSY after being
                // recorded; "x" found no node to open and added nothing.
                EXPECT_EQ(captured.requests.size(), 2u);
        });
}

} // namespace
