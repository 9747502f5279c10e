// The ethtool operations against a scripted driver that answers SIOCETHTOOL in place of the kernel
// (every command it saw recorded), and on a real veth pair in a private network namespace, read back
// with ethtool(8).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ethtool-util.h"
#include "fd-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "string-util.h"

namespace {

using Commands = std::vector<uint32_t>;

// The device behind the ioctl: what the get commands answer, and what the set commands leave behind.
struct FakeDriver {
        // In order of arrival, failed commands included. Tests compare the whole list, so an extra
        // query counts as a difference as much as a missing one.
        Commands commands;
        // 0 is no ethtool command, so by default nothing is made to fail.
        uint32_t fail_cmd = 0; // answered with -fail_errno
        int fail_errno = EIO;

        struct ethtool_drvinfo drvinfo = {};
        std::vector<uint8_t> perm_addr;
        struct ethtool_ringparam ring = {};
        struct ethtool_channels channels = {};
        struct ethtool_pauseparam pause = {};
        struct ethtool_coalesce coalesce = {};
        struct ethtool_wolinfo wol = {};

        // When empty, the driver reports that it has no feature string set at all, which is how a
        // device without features is played.
        std::vector<std::string> feature_names;
        // One block covers 32 features, and the bit position follows the index in feature_names.
        // The vector must have as many blocks as the names need.
        std::vector<struct ethtool_get_features_block> features;
        std::vector<struct ethtool_set_features_block> features_set; // what ETHTOOL_SFEATURES asked for

        // With the link-settings command: the word count and the three masks; else only the legacy one.
        bool link_settings = true;
        // The real handshake answers a request for 0 words with the negated word count. When
        // false, the count comes back positive, which a caller must not accept.
        bool honest_handshake = true;
        // Three words cover 96 modes, one word less than the four of ETHTOOL_ADVERTISE_WORDS, so
        // the last word of a request has no place on this device.
        int8_t nwords = 3;
        EthtoolLinkSettingsHeader link = {};
        std::array<std::vector<uint32_t>, 3> masks; // supported, advertising, partner
        struct ethtool_cmd legacy = {};

        // Plays the kernel side of one request. Each ethtool structure begins with its 32-bit
        // command, so that is read first and decides how the rest of the buffer is understood. The
        // result follows the system call convention, 0 or a negative errno.
        int64_t handle(void *data) {
                uint32_t cmd;
                memcpy(&cmd, data, sizeof(cmd));
                // Recorded before the failure check, so that a test can see the command that was
                // refused.
                commands.push_back(cmd);
                if (cmd == fail_cmd)
                        return -fail_errno;

                switch (cmd) {
                case ETHTOOL_GDRVINFO:
                        return answer(data, drvinfo);
                case ETHTOOL_GPERMADDR: {
                        auto *a = static_cast<struct ethtool_perm_addr *>(data);
                        // On entry size is the room the caller has, on return the length of the
                        // address. An empty perm_addr is thus a successful answer of length 0, not
                        // an error.
                        if (a->size < perm_addr.size())
                                return -E2BIG;
                        a->size = static_cast<uint32_t>(perm_addr.size());
                        // The address goes directly behind the fixed header, in the structure's
                        // variable-length tail.
                        memcpy(reinterpret_cast<uint8_t *>(a) + sizeof(*a), perm_addr.data(), perm_addr.size());
                        return 0;
                }
                case ETHTOOL_GRINGPARAM:
                        return answer(data, ring);
                case ETHTOOL_SRINGPARAM:
                        return take(data, ring);
                case ETHTOOL_GCHANNELS:
                        return answer(data, channels);
                case ETHTOOL_SCHANNELS:
                        return take(data, channels);
                case ETHTOOL_GPAUSEPARAM:
                        return answer(data, pause);
                case ETHTOOL_SPAUSEPARAM:
                        return take(data, pause);
                case ETHTOOL_GCOALESCE:
                        return answer(data, coalesce);
                case ETHTOOL_SCOALESCE:
                        return take(data, coalesce);
                case ETHTOOL_GWOL:
                        return answer(data, wol);
                case ETHTOOL_SWOL:
                        return take(data, wol);
                case ETHTOOL_GSSET_INFO: {
                        auto *info = static_cast<struct ethtool_sset_info *>(data);
                        // The mask is both question and answer: a bit left set says that a count
                        // for that string set follows the header, and a cleared mask says there is
                        // none. Only the feature set is known here.
                        if (feature_names.empty() || info->sset_mask != (UINT64_C(1) << ETH_SS_FEATURES)) {
                                info->sset_mask = 0;
                                return 0;
                        }
                        uint32_t n = static_cast<uint32_t>(feature_names.size());
                        memcpy(reinterpret_cast<uint8_t *>(info) + sizeof(*info), &n, sizeof(n));
                        return 0;
                }
                case ETHTOOL_GSTRINGS: {
                        auto *s = static_cast<struct ethtool_gstrings *>(data);
                        // The caller must have taken the count from ETHTOOL_GSSET_INFO. The copy
                        // below writes feature_names.size() slots of ETH_GSTRING_LEN bytes and
                        // relies on the buffer having been sized for that.
                        EXPECT_EQ(s->len, feature_names.size());
                        auto *out = reinterpret_cast<char *>(s) + sizeof(*s);
                        for (size_t i = 0; i < feature_names.size(); i++)
                                strncpy(out + i * ETH_GSTRING_LEN, feature_names[i].c_str(), ETH_GSTRING_LEN);
                        return 0;
                }
                case ETHTOOL_GFEATURES: {
                        auto *g = static_cast<struct ethtool_gfeatures *>(data);
                        // The size counts blocks of 32 features, not features: 38 names need 2
                        // blocks.
                        EXPECT_EQ(g->size, features.size());
                        std::copy(features.begin(), features.end(), g->features);
                        return 0;
                }
                case ETHTOOL_SFEATURES: {
                        auto *s = static_cast<struct ethtool_sfeatures *>(data);
                        // Only records the request. The features array stays as it was, so a later
                        // ETHTOOL_GFEATURES would still answer with the old state.
                        features_set.assign(s->features, s->features + s->size);
                        return 0;
                }
                case ETHTOOL_GLINKSETTINGS:
                        return get_link_settings(static_cast<EthtoolLinkSettingsHeader *>(data));
                case ETHTOOL_SLINKSETTINGS: {
                        auto *h = static_cast<EthtoolLinkSettingsHeader *>(data);
                        // A set must use the word count learned in the handshake, because the
                        // count decides where the second and third mask begin.
                        EXPECT_EQ(h->link_mode_masks_nwords, nwords);
                        link = *h;
                        // Behind the header the three masks lie end to end, nwords words each. The
                        // pointer moves on by one mask per round, so the order of the masks array
                        // is the order in the buffer.
                        auto *w = reinterpret_cast<uint32_t *>(h + 1);
                        for (auto &m : masks)
                                m.assign(w, w + nwords), w += nwords;
                        return 0;
                }
                case ETHTOOL_GSET:
                        return answer(data, legacy);
                case ETHTOOL_SSET:
                        return take(data, legacy);
                default:
                        return -EOPNOTSUPP;
                }
        }

        // Answers in two steps. A request with 0 words gets only the word count, and a request
        // that repeats this count gets the settings. One complete read therefore shows up as two
        // ETHTOOL_GLINKSETTINGS in commands.
        int64_t get_link_settings(EthtoolLinkSettingsHeader *h) {
                if (!link_settings)
                        return -EOPNOTSUPP;
                if (h->link_mode_masks_nwords == 0) {
                        h->link_mode_masks_nwords = honest_handshake ? static_cast<int8_t>(-nwords) : nwords;
                        return 0;
                }
                EXPECT_EQ(h->link_mode_masks_nwords, nwords);
                *h = link;
                // The copy of link has just overwritten the command and the word count in the
                // caller's buffer. Both are put back, since a caller reuses the buffer for the set
                // and needs them right.
                h->cmd = ETHTOOL_GLINKSETTINGS;
                h->link_mode_masks_nwords = nwords;
                auto *w = reinterpret_cast<uint32_t *>(h + 1);
                for (auto &m : masks) {
                        // Masks that a test left empty or short are filled up with zero words, so
                        // each one takes exactly nwords in the buffer.
                        m.resize(nwords);
                        std::copy(m.begin(), m.end(), w);
                        w += nwords;
                }
                return 0;
        }

        // Copies the state over the whole request but keeps the caller's command. The state's own
        // cmd field is 0 or left over from an earlier set, and must not leak into the answer.
        template <class T>
        static int64_t answer(void *data, const T &state) {
                uint32_t cmd;
                memcpy(&cmd, data, sizeof(cmd));
                memcpy(data, &state, sizeof(T));
                memcpy(data, &cmd, sizeof(cmd));
                return 0;
        }
        // Replaces the complete state with what was sent. A field that the code under test failed
        // to carry over from its preceding get is therefore lost here, and the tests notice it.
        template <class T>
        static int64_t take(void *data, T &state) {
                memcpy(&state, data, sizeof(T));
                return 0;
        }
};

// Not a device but a signal: a request for this interface name ends the server loop. It has to
// stay shorter than IFNAMSIZ.
constexpr char kStop[] = "stop-driver";

// Runs body in a child whose SIOCETHTOOL calls the driver answers, on a thread that started before the
// calls were diverted to it. body gets the control socket, initially -1; drv is the child's copy.
void with_driver(FakeDriver drv, const std::function<void(FakeDriver &, int *fd)> &body) {
        // A seccomp filter cannot be removed once installed, so it goes into a child process and
        // ends with it.
        vxtest::run_in_child([&] {
                int pipe_fds[2];
                // The listener exists only after the thread has started, so its descriptor number
                // is sent through this pipe. Both threads share one descriptor table, which makes
                // the bare number enough.
                ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
                OwnedFd rd(pipe_fds[0]), wr(pipe_fds[1]);
                std::thread server([&] {
                        int listener;
                        // Blocks until the listener is known. End of file, when the write end was
                        // closed without sending anything, means that there is nothing to serve.
                        if (read(rd.get(), &listener, sizeof(listener)) != sizeof(listener))
                                return;
                        for (bool stop = false; !stop;) {
                                int r = vxtest::serve_seccomp_call(listener, [&](const vxtest::SeccompCall &call) {
                                        // The third argument of ioctl() is a pointer in the
                                        // caller's memory. It can be used directly because the
                                        // caller is another thread of the same process.
                                        auto *ifr = reinterpret_cast<struct ifreq *>(call.args[2]);
                                        if (streq(ifr->ifr_name, kStop)) {
                                                // The loop tests this flag only after the call has
                                                // been answered, so the ioctl that asks for the stop
                                                // returns as well.
                                                stop = true;
                                                return int64_t{0};
                                        }
                                        EXPECT_STREQ(ifr->ifr_name, "eth7");
                                        return drv.handle(ifr->ifr_data);
                                });
                                if (r < 0) {
                                        ADD_FAILURE() << "serving: " << strerror(-r);
                                        return;
                                }
                        }
                });

                // Diverts only ioctl() calls whose argument 1, the request, is SIOCETHTOOL. Other
                // ioctls and system calls go to the kernel as usual.
                int listener = vxtest::install_seccomp_listener(SYS_ioctl, 1, SIOCETHTOOL);
                if (listener < 0) {
                        // Closing the write end wakes the thread from its read with end of file.
                        // Without it join() would wait forever, and the thread has to be joined
                        // before this scope is left.
                        wr.reset();
                        server.join();
                        GTEST_SKIP() << "no seccomp listener: " << strerror(-listener);
                }
                OwnedFd l(listener);
                ASSERT_EQ(write(wr.get(), &listener, sizeof(listener)), static_cast<ssize_t>(sizeof(listener)));

                int fd = -1;
                // The driver changes drv on the server thread, but only while an ioctl of the body
                // waits for its answer. Between its calls the body can therefore read and edit drv
                // without a lock.
                body(drv, &fd);

                // A separate socket, because the body may have left fd at -1. The stop request is
                // caught before handle(), so it is not added to commands.
                OwnedFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                struct ifreq stop = {};
                strncpy(stop.ifr_name, kStop, IFNAMSIZ - 1);
                EXPECT_EQ(ioctl(s.get(), SIOCETHTOOL, &stop), 0);
                server.join();
                safe_close(fd);
        });
}

// The current values all lie below their maxima and differ from them, so a clamped, a changed and
// an untouched value can be told apart. The maximum of 0 for the mini ring stands for a ring the
// device does not have.
FakeDriver ringed_driver() {
        FakeDriver d;
        d.ring.rx_max_pending = 4096;
        d.ring.rx_mini_max_pending = 0;
        d.ring.rx_jumbo_max_pending = 1024;
        d.ring.tx_max_pending = 4096;
        d.ring.rx_pending = 256;
        d.ring.rx_jumbo_pending = 128;
        d.ring.tx_pending = 256;
        d.channels.max_rx = 8;
        d.channels.max_tx = 8;
        d.channels.max_combined = 16;
        d.channels.rx_count = 1;
        d.channels.tx_count = 1;
        d.channels.combined_count = 4;
        return d;
}

// Not set, which differs from set(0): for rings and channels an explicit 0 asks for the maximum,
// and for coalescing it is a plain 0.
constexpr EthtoolOptionalU32 kUnset = {};
constexpr EthtoolOptionalU32 set(uint32_t v) {
        return {v, true};
}

// Each setter has its own way to say "leave it alone": UINT32_MAX, an unset optional, -1, an empty
// mask, or 0 for speed and MDI. With nothing else given it must return before opening a socket or
// asking the driver.
TEST(Ethtool, NothingRequestedTouchesNothing) {
        with_driver(ringed_driver(), [](FakeDriver &drv, int *fd) {
                EthtoolRingSettings ring = {};
                EthtoolChannelSettings channels = {};
                EthtoolCoalesceSettings coalesce = {};
                // Zero would ask for adaptive coalescing to be switched off, so clearing the
                // structure is not enough to request nothing.
                coalesce.use_adaptive_rx_coalesce = coalesce.use_adaptive_tx_coalesce = -1;
                int features[_NET_DEV_FEAT_MAX];
                // A feature is -1 for keep, 0 for off and 1 for on. A zeroed array would ask for
                // everything to be turned off.
                std::fill(std::begin(features), std::end(features), -1);
                uint32_t advertise[ETHTOOL_ADVERTISE_WORDS] = {};

                EXPECT_EQ(ethtool_set_wol(fd, "eth7", UINT32_MAX, nullptr), 0);
                EXPECT_EQ(ethtool_set_nic_buffer_size(fd, "eth7", &ring), 0);
                EXPECT_EQ(ethtool_set_channels(fd, "eth7", &channels), 0);
                EXPECT_EQ(ethtool_set_flow_control(fd, "eth7", -1, -1, -1), 0);
                EXPECT_EQ(ethtool_set_nic_coalesce_settings(fd, "eth7", &coalesce), 0);
                EXPECT_EQ(ethtool_set_features(fd, "eth7", features), 0);
                EXPECT_EQ(ethtool_set_glinksettings(fd, "eth7", -1, advertise, 0, -1, -1, 0), 0);
                // Still -1: the socket is opened on first use, and there was none.
                EXPECT_EQ(*fd, -1);
                EXPECT_TRUE(drv.commands.empty());
        });
}

TEST(Ethtool, RingsAndChannelsAreBoundedByTheMaximum) {
        const struct {
                const char *name;
                // The order is rx, rx mini, rx jumbo, tx. In the second case 5000 is cut to 1024
                // for the jumbo ring and to 4096 for tx, each by its own maximum, and rx stays at
                // 256.
                EthtoolRingSettings ring;
                // The set command is sent only when a value really changes. Asking for the current
                // 256, 128 and 256 ends after the get.
                Commands commands;
                uint32_t rx, rx_jumbo, tx;
        } cases[] = {
                {"0 asks for the maximum",
                 {set(0), kUnset, kUnset, kUnset},
                 {ETHTOOL_GRINGPARAM, ETHTOOL_SRINGPARAM},
                 4096,
                 128,
                 256},
                {"above the maximum",
                 {kUnset, kUnset, set(5000), set(5000)},
                 {ETHTOOL_GRINGPARAM, ETHTOOL_SRINGPARAM},
                 256,
                 1024,
                 4096},
                {"within", {set(512), kUnset, kUnset, kUnset}, {ETHTOOL_GRINGPARAM, ETHTOOL_SRINGPARAM}, 512, 128, 256},
                {"the current values", {set(256), kUnset, set(128), set(256)}, {ETHTOOL_GRINGPARAM}, 256, 128, 256},
        };
        for (const auto &c : cases)
                with_driver(ringed_driver(), [&](FakeDriver &drv, int *fd) {
                        SCOPED_TRACE(c.name);
                        EXPECT_EQ(ethtool_set_nic_buffer_size(fd, "eth7", &c.ring), 0);
                        EXPECT_EQ(drv.commands, c.commands);
                        EXPECT_EQ(drv.ring.rx_pending, c.rx);
                        EXPECT_EQ(drv.ring.rx_jumbo_pending, c.rx_jumbo);
                        EXPECT_EQ(drv.ring.tx_pending, c.tx);
                        // The set sends the whole structure back, so the maxima must return as
                        // they were read.
                        EXPECT_EQ(drv.ring.rx_max_pending, 4096U);
                });

        with_driver(ringed_driver(), [](FakeDriver &drv, int *fd) {
                // The last field is the combined count, where 0 asks for the maximum and becomes
                // 16. The tx count of 1 is what the device already has.
                EthtoolChannelSettings ch = {kUnset, set(1), kUnset, set(0)};
                EXPECT_EQ(ethtool_set_channels(fd, "eth7", &ch), 0);
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GCHANNELS, ETHTOOL_SCHANNELS}));
                EXPECT_EQ(drv.channels.combined_count, 16U);
                EXPECT_EQ(drv.channels.tx_count, 1U);
                EXPECT_EQ(drv.channels.rx_count, 1U);

                drv.commands.clear();
                // 99 is cut to the maximum of 16 before it is compared, and 16 is the count left
                // by the first call. Nothing differs, so no set follows.
                ch = {set(1), set(1), kUnset, set(99)};
                EXPECT_EQ(ethtool_set_channels(fd, "eth7", &ch), 0);
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GCHANNELS}));
        });
}

TEST(Ethtool, AFailedGetSendsNoSet) {
        FakeDriver d = ringed_driver();
        // Without the current state there is nothing to merge the request into. The setter has to
        // hand on the driver's error and must not write a structure built from nothing.
        d.fail_cmd = ETHTOOL_GCHANNELS;
        d.fail_errno = EPERM;
        with_driver(d, [](FakeDriver &drv, int *fd) {
                EthtoolChannelSettings ch = {set(2), kUnset, kUnset, kUnset};
                EXPECT_EQ(ethtool_set_channels(fd, "eth7", &ch), -EPERM);
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GCHANNELS}));
        });
}

TEST(Ethtool, PauseAndCoalescing) {
        FakeDriver d;
        d.pause.rx_pause = 1;
        d.coalesce.rx_coalesce_usecs = 50;
        d.coalesce.rate_sample_interval = 1;
        with_driver(d, [](FakeDriver &drv, int *fd) {
                // The arguments are rx, tx and autonegotiation. Receive pause is on already, so
                // the get is enough; the next call changes tx and must carry rx over.
                EXPECT_EQ(ethtool_set_flow_control(fd, "eth7", 1, -1, -1), 0);
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GPAUSEPARAM}));
                EXPECT_EQ(ethtool_set_flow_control(fd, "eth7", -1, 1, 0), 0);
                EXPECT_EQ(drv.pause.rx_pause, 1U);
                EXPECT_EQ(drv.pause.tx_pause, 1U);

                drv.commands.clear();
                EthtoolCoalesceSettings c = {};
                c.use_adaptive_rx_coalesce = c.use_adaptive_tx_coalesce = -1;
                c.rx_coalesce_usecs = set(50);
                // The setting is in microseconds and the driver's field in seconds. 1000000
                // converts to the 1 the driver holds, so the comparison must follow the conversion
                // or a needless set would go out.
                c.rate_sample_interval = set(1000000);
                EXPECT_EQ(ethtool_set_nic_coalesce_settings(fd, "eth7", &c), 0);
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GCOALESCE}));

                // Whole seconds, rounded up.
                c.rate_sample_interval = set(1000001);
                c.use_adaptive_rx_coalesce = 1;
                // An explicit 0 is written as 0 here, replacing the 9 given to the driver on the
                // next line. It does not mean the maximum, as it does for rings.
                c.tx_max_coalesced_frames_high = set(0);
                drv.coalesce.tx_max_coalesced_frames_high = 9;
                EXPECT_EQ(ethtool_set_nic_coalesce_settings(fd, "eth7", &c), 0);
                EXPECT_EQ(drv.coalesce.rate_sample_interval, 2U);
                EXPECT_EQ(drv.coalesce.use_adaptive_rx_coalesce, 1U);
                // The -1 must not reach the driver: the field is unsigned there and keeps its old
                // 0.
                EXPECT_EQ(drv.coalesce.use_adaptive_tx_coalesce, 0U);
                EXPECT_EQ(drv.coalesce.tx_max_coalesced_frames_high, 0U);
                EXPECT_EQ(drv.coalesce.rx_coalesce_usecs, 50U);
        });
}

TEST(Ethtool, WakeOnLan) {
        const uint8_t password[6] = {1, 2, 3, 4, 5, 6};
        const struct {
                const char *name;
                uint32_t supported, current;
                // The request is first reduced to the supported options. Magic and arp on a device
                // with phy and magic leaves magic, and arp alone on a phy-only device leaves 0,
                // which is written and switches Wake-on-LAN off. UINT32_MAX keeps the current
                // options.
                uint32_t request;
                // A password brings secureon with it: 0x20 for magic becomes 0x60. If the device
                // does not support secureon, the password is dropped and, with nothing else to
                // change, no set is sent.
                const uint8_t *password;
                bool sets;
                uint32_t result;
                bool password_set;
        } cases[] = {
                {"unsupported options are dropped", WAKE_PHY | WAKE_MAGIC, 0, WAKE_MAGIC | WAKE_ARP, nullptr, true,
                 WAKE_MAGIC, false},
                {"only unsupported options", WAKE_PHY, WAKE_PHY, WAKE_ARP, nullptr, true, 0, false},
                {"the current options", WAKE_MAGIC, WAKE_MAGIC, WAKE_MAGIC, nullptr, false, WAKE_MAGIC, false},
                {"a password keeps the options", WAKE_MAGIC | WAKE_MAGICSECURE, WAKE_MAGIC, UINT32_MAX, password, true,
                 WAKE_MAGIC | WAKE_MAGICSECURE, true},
                {"a password without secureon", WAKE_MAGIC, WAKE_MAGIC, UINT32_MAX, password, false, WAKE_MAGIC, false},
        };
        for (const auto &c : cases) {
                FakeDriver d;
                d.wol.supported = c.supported;
                d.wol.wolopts = c.current;
                with_driver(d, [&](FakeDriver &drv, int *fd) {
                        SCOPED_TRACE(c.name);
                        EXPECT_EQ(ethtool_set_wol(fd, "eth7", c.request, c.password), 0);
                        EXPECT_EQ(drv.commands,
                                  (c.sets ? Commands{ETHTOOL_GWOL, ETHTOOL_SWOL} : Commands{ETHTOOL_GWOL}));
                        EXPECT_EQ(drv.wol.wolopts, c.result);
                        // The driver's password starts as six zero bytes, which differ from 1 to
                        // 6, so equality shows that the password was really sent.
                        EXPECT_EQ(memcmp(drv.wol.sopass, password, 6) == 0, c.password_set);
                });
        }
}

// A device that lists tx-scatter-gather, three single checksum features, one it cannot change, rx-gro, and
// highdma, which it lacks.
FakeDriver featured_driver() {
        // Feature numbers are positions in this list, not NetDevFeature values, so the code under
        // test has to find each feature by name. The order here fixes all the bit masks below.
        FakeDriver d;
        d.feature_names = {"tx-scatter-gather",
                           "tx-checksum-ipv4",
                           "tx-checksum-ip-generic",
                           "tx-checksum-ipv6",
                           "tx-checksum-fcoe-crc",
                           "rx-gro",
                           "highdma"};
        // Past 32 strings, to need a second block.
        for (int i = 0; i < 30; i++)
                d.feature_names.push_back("filler-" + std::to_string(i));
        // Index 37, after 7 real names and 30 fillers. That is bit 5 of the second block (37 -
        // 32).
        d.feature_names.push_back("tx-checksum-sctp");
        d.features.resize(2);
        // Bits 0 to 5. Bit 6, highdma, is listed but not available.
        d.features[0].available = 0x3f;
        // Bit 4 is tx-checksum-fcoe-crc: available, yet fixed, so a request must leave it out.
        d.features[0].never_changed = 1U << 4;
        d.features[1].available = 1U << (37 - 32);
        return d;
}

TEST(Ethtool, FeaturesAndTheChecksumPrefix) {
        with_driver(featured_driver(), [](FakeDriver &drv, int *fd) {
                int features[_NET_DEV_FEAT_MAX];
                std::fill(std::begin(features), std::end(features), -1);
                // A feature named on its own wins over the prefix, whatever the prefix asks for.
                // The prefix only fills in the checksum features still at -1.
                features[NET_DEV_FEAT_IP_CSUM] = 0;     // single: stays off under the prefix
                features[NET_DEV_FEAT_GRO] = 1;         // on
                features[NET_DEV_FEAT_HIGHDMA] = 1;     // not available: skipped
                features[NET_DEV_FEAT_LOOPBACK] = 1;    // not listed: skipped
                features[NET_DEV_FEAT_TX_CHECKSUM] = 1; // the other checksum features
                EXPECT_EQ(ethtool_set_features(fd, "eth7", features), 0);
                // The count comes first, because it sizes the string buffer and the feature
                // blocks. The names are needed next to turn features into bits, and the state
                // shows which of them can change.
                EXPECT_EQ(drv.commands,
                          (Commands{ETHTOOL_GSSET_INFO, ETHTOOL_GSTRINGS, ETHTOOL_GFEATURES, ETHTOOL_SFEATURES}));
                ASSERT_EQ(drv.features_set.size(), 2U);
                // ipv4 off, ip-generic and ipv6 on, fcoe-crc fixed, rx-gro on; sctp in the second block.
                EXPECT_EQ(drv.features_set[0].valid, 0x2eU);
                // valid marks the features being changed and requested gives their new state. 0x2e
                // is bits 1, 2, 3 and 5, and 0x2c lacks bit 1, which turns ipv4 off. Bit 0,
                // tx-scatter-gather, was not requested and is in neither mask.
                EXPECT_EQ(drv.features_set[0].requested, 0x2cU);
                EXPECT_EQ(drv.features_set[1].valid, 1U << 5);
                EXPECT_EQ(drv.features_set[1].requested, 1U << 5);
        });

        // Only fixed checksum features: nothing becomes valid, and the request still goes out.
        FakeDriver fixed;
        fixed.feature_names = {"tx-checksum-fcoe-crc", "rx-gro"};
        fixed.features.resize(1);
        fixed.features[0].available = 0x3;
        fixed.features[0].never_changed = 0x1;
        with_driver(fixed, [](FakeDriver &drv, int *fd) {
                int features[_NET_DEV_FEAT_MAX];
                std::fill(std::begin(features), std::end(features), -1);
                features[NET_DEV_FEAT_TX_CHECKSUM] = 0;
                EXPECT_EQ(ethtool_set_features(fd, "eth7", features), 0);
                ASSERT_EQ(drv.features_set.size(), 1U);
                EXPECT_EQ(drv.features_set[0].valid, 0U);
        });

        // With no feature names the driver clears the string set mask. That is reported as
        // -EOPNOTSUPP, and neither the names nor the state are asked for.
        with_driver(FakeDriver{}, [](FakeDriver &drv, int *fd) {
                int features[_NET_DEV_FEAT_MAX];
                std::fill(std::begin(features), std::end(features), -1);
                features[NET_DEV_FEAT_GRO] = 1;
                EXPECT_EQ(ethtool_set_features(fd, "eth7", features), -EOPNOTSUPP);
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GSSET_INFO}));
        });
}

FakeDriver linked_driver() {
        FakeDriver d;
        d.link.speed = 1000;
        d.link.duplex = DUPLEX_FULL;
        d.link.port = PORT_TP;
        d.link.autoneg = AUTONEG_ENABLE;
        d.link.eth_tp_mdix_ctrl = ETH_TP_MDI_AUTO;
        // Supported, advertising and partner masks, three words each. The 0x10 in the last
        // advertising word makes it visible whether a change keeps or clears the higher words.
        d.masks[0] = {0xffff, 0, 0};
        d.masks[1] = {0x2f, 0, 0x10};
        d.masks[2] = {0x0f, 0, 0};
        return d;
}

TEST(Ethtool, LinkSettings) {
        const uint32_t none[ETHTOOL_ADVERTISE_WORDS] = {};
        // A speed turns autonegotiation off; 1.5 Mb/s rounds up.
        with_driver(linked_driver(), [&](FakeDriver &drv, int *fd) {
                // The speed is in bits per second and the driver counts in Mb/s, so 1500000
                // becomes 2. The empty mask of modes means no request, which is why the advertised
                // modes stay as they are.
                EXPECT_EQ(ethtool_set_glinksettings(fd, "eth7", -1, none, 1500000, DUPLEX_HALF, -1, 0), 0);
                // The two gets are the handshake and the actual read, then one set writes
                // everything back.
                EXPECT_EQ(drv.commands,
                          (Commands{ETHTOOL_GLINKSETTINGS, ETHTOOL_GLINKSETTINGS, ETHTOOL_SLINKSETTINGS}));
                EXPECT_EQ(drv.link.speed, 2U);
                EXPECT_EQ(drv.link.duplex, DUPLEX_HALF);
                EXPECT_EQ(drv.link.autoneg, AUTONEG_DISABLE);
                EXPECT_EQ(drv.masks[1], (std::vector<uint32_t>{0x2f, 0, 0x10}));
        });

        // Advertised modes: the speed is ignored, autonegotiation comes on, further words are cleared.
        FakeDriver off = linked_driver();
        off.link.autoneg = AUTONEG_DISABLE;
        with_driver(off, [&](FakeDriver &drv, int *fd) {
                const uint32_t adv[ETHTOOL_ADVERTISE_WORDS] = {0x20, 0x1, 0, 0};
                EXPECT_EQ(ethtool_set_glinksettings(fd, "eth7", -1, adv, 10000000000, -1, -1, 0), 0);
                EXPECT_EQ(drv.link.speed, 1000U);
                EXPECT_EQ(drv.link.autoneg, AUTONEG_ENABLE);
                // The 0x10 in word 2 is gone: the request replaces the mask and is not merged into
                // it. The fourth word is left out because the device has only three.
                EXPECT_EQ(drv.masks[1], (std::vector<uint32_t>{0x20, 0x1, 0}));
                EXPECT_EQ(drv.masks[0], (std::vector<uint32_t>{0xffff, 0, 0}));

                // The same again changes nothing.
                drv.commands.clear();
                EXPECT_EQ(ethtool_set_glinksettings(fd, "eth7", -1, adv, 0, -1, -1, 0), 0);
                // The mask matches and autonegotiation is on by now, so the read is not followed
                // by a set.
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GLINKSETTINGS, ETHTOOL_GLINKSETTINGS}));
        });

        // MDI on a device that cannot switch it is ignored.
        FakeDriver nomdi = linked_driver();
        nomdi.link.eth_tp_mdix_ctrl = ETH_TP_MDI_INVALID;
        with_driver(nomdi, [&](FakeDriver &drv, int *fd) {
                EXPECT_EQ(ethtool_set_glinksettings(fd, "eth7", -1, none, 0, -1, -1, ETH_TP_MDI_X), 0);
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GLINKSETTINGS, ETHTOOL_GLINKSETTINGS}));
                // The same call with the same arguments now succeeds in changing the mode, so it
                // was the state reported by the device that held it back before.
                drv.link.eth_tp_mdix_ctrl = ETH_TP_MDI_AUTO;
                EXPECT_EQ(ethtool_set_glinksettings(fd, "eth7", -1, none, 0, -1, -1, ETH_TP_MDI_X), 0);
                EXPECT_EQ(drv.link.eth_tp_mdix_ctrl, ETH_TP_MDI_X);
        });
}

TEST(Ethtool, LegacyCommandsWithoutLinkSettings) {
        for (bool has_command : {false, true}) {
                // Both devices must end up on the old commands: one refuses ETHTOOL_GLINKSETTINGS,
                // the other answers it with a positive word count.
                FakeDriver d;
                d.link_settings = has_command;
                d.honest_handshake = false;
                // The legacy structure splits the speed into two 16-bit halves: 0x1 * 65536 +
                // 0x86a0 (34464) = 100000.
                d.legacy.speed = 0x86a0; // 100000 Mb/s over both halves
                d.legacy.speed_hi = 0x1;
                d.legacy.autoneg = AUTONEG_DISABLE;
                d.legacy.advertising = 0x3;
                d.legacy.supported = 0xff;
                with_driver(d, [&](FakeDriver &drv, int *fd) {
                        SCOPED_TRACE(has_command ? "a driver that botches the handshake" : "no link-settings command");
                        const uint32_t adv[ETHTOOL_ADVERTISE_WORDS] = {0x21, 0x80, 0, 0};
                        EXPECT_EQ(ethtool_set_glinksettings(fd, "eth7", -1, adv, 0, -1, PORT_FIBRE, 0), 0);
                        // Checked from the end of the list, which leaves open how many newer
                        // commands were tried before. What counts is that a legacy get comes
                        // directly before the legacy set.
                        EXPECT_EQ(drv.commands.back(), static_cast<uint32_t>(ETHTOOL_SSET));
                        EXPECT_EQ(drv.commands[drv.commands.size() - 2], static_cast<uint32_t>(ETHTOOL_GSET));
                        // Only the first 32 modes travel; the port is ignored under autonegotiation.
                        EXPECT_EQ(drv.legacy.advertising, 0x21U);
                        EXPECT_EQ(drv.legacy.supported, 0xffU);
                        EXPECT_EQ(drv.legacy.autoneg, AUTONEG_ENABLE);
                        EXPECT_EQ(drv.legacy.port, 0);
                        // No speed was requested, so both halves must come back unchanged. Losing
                        // the upper one would turn 100000 into 34464.
                        EXPECT_EQ(drv.legacy.speed, 0x86a0);
                        EXPECT_EQ(drv.legacy.speed_hi, 0x1);
                });
        }

        FakeDriver dishonest = linked_driver();
        dishonest.honest_handshake = false;
        with_driver(dishonest, [](FakeDriver &drv, int *fd) {
                ASSERT_EQ(ethtool_connect(fd), 0);
                struct ifreq ifr = {};
                strncpy(ifr.ifr_name, "eth7", IFNAMSIZ - 1);
                vxtest::Poisoned<EthtoolLinkSettings *> u;
                // Called directly, the newer read reports the bad handshake as not supported and
                // does not touch its output. It also stops after one command, since a doubtful
                // word count must not size a second request.
                EXPECT_EQ(get_glinksettings(*fd, &ifr, u.put()), -EOPNOTSUPP);
                EXPECT_TRUE(u.untouched());
                EXPECT_EQ(drv.commands, (Commands{ETHTOOL_GLINKSETTINGS}));

                // Each of the two calls breaks one rule. The settings must come from the newer
                // read, as shown by the command kept in them, and must have at least one mask
                // word.
                EthtoolLinkSettings legacy = {};
                legacy.base.cmd = ETHTOOL_GSET;
                legacy.base.link_mode_masks_nwords = 1;
                EXPECT_EQ(set_slinksettings(*fd, &ifr, &legacy), -EINVAL);
                legacy.base.cmd = ETHTOOL_GLINKSETTINGS;
                legacy.base.link_mode_masks_nwords = 0;
                EXPECT_EQ(set_slinksettings(*fd, &ifr, &legacy), -EINVAL);
        });
}

TEST(Ethtool, Reads) {
        const struct {
                uint16_t speed, speed_hi;
                // The result is in bits per second, so the joined halves are multiplied by
                // 1000000. With all 32 bits set the speed is unknown, which is reported as
                // UINT64_MAX and not multiplied.
                uint64_t bps;
        } speeds[] = {
                {1000, 0, 1000000000},
                {0x86a0, 0x1, 100000000000},
                {0xffff, 0xffff, UINT64_MAX},
        };
        for (const auto &c : speeds) {
                // Only the legacy state is filled in. The link-settings state stays zero, so the
                // expected values can only have come from ETHTOOL_GSET.
                FakeDriver d;
                d.legacy.speed = c.speed;
                d.legacy.speed_hi = c.speed_hi;
                d.legacy.duplex = DUPLEX_FULL;
                d.legacy.port = PORT_MII;
                d.legacy.autoneg = AUTONEG_ENABLE;
                with_driver(d, [&](FakeDriver &, int *fd) {
                        int autoneg = -1, duplex = -1, port = -1;
                        uint64_t speed = 0;
                        EXPECT_EQ(ethtool_get_link_info(fd, "eth7", &autoneg, &speed, &duplex, &port), 0);
                        EXPECT_EQ(speed, c.bps);
                        EXPECT_EQ(autoneg, AUTONEG_ENABLE);
                        EXPECT_EQ(duplex, DUPLEX_FULL);
                        EXPECT_EQ(port, PORT_MII);
                        // Each output is optional, and a caller may pass null for those it does
                        // not want.
                        EXPECT_EQ(ethtool_get_link_info(fd, "eth7", nullptr, nullptr, nullptr, nullptr), 0);
                });
        }

        FakeDriver d;
        d.perm_addr = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        strcpy(d.drvinfo.driver, "vxfake");
        with_driver(d, [](FakeDriver &drv, int *fd) {
                char *driver = nullptr;
                EXPECT_EQ(ethtool_get_driver(fd, "eth7", &driver), 0);
                EXPECT_STREQ(driver, "vxfake");
                free(driver);

                // Without a socket of the caller's, one of its own.
                HwAddr a = {};
                EXPECT_EQ(ethtool_get_permanent_hw_addr(nullptr, "eth7", &a), 0);
                EXPECT_EQ(a.length, 6U);
                EXPECT_EQ(memcmp(a.bytes, drv.perm_addr.data(), 6), 0);

                // The driver still answers both commands with success, but with an address of
                // length 0 and an empty name. Both count as no data, and the output must stay
                // untouched.
                drv.perm_addr.clear();
                drv.drvinfo.driver[0] = '\0';
                vxtest::Poisoned<HwAddr> none;
                EXPECT_EQ(ethtool_get_permanent_hw_addr(fd, "eth7", none.put()), -ENODATA);
                EXPECT_TRUE(none.untouched());
                vxtest::Poisoned<char *> empty;
                EXPECT_EQ(ethtool_get_driver(fd, "eth7", empty.put()), -ENODATA);
                EXPECT_TRUE(empty.untouched());
        });
}

// ethtool(8) on the veth pair, its output.
std::string ethtool_cmd(const std::string &args) {
        // Standard error is merged in, so a complaint of the tool appears in the text that a
        // failing check prints.
        return vxtest::run_command("ethtool " + args + " 2>&1");
}

TEST(Ethtool, VethReadBackByTheEthtoolTool) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                int status;
                // Four queues each way leave room for channel counts up to 4. With a single queue
                // the changes below would not be possible.
                vxtest::run_command("ip link add v0 numtxqueues 4 numrxqueues 4 type veth peer name v1 "
                                    "numtxqueues 4 numrxqueues 4 2>&1",
                                    &status);
                if (status != 0)
                        GTEST_SKIP() << "no veth";

                // The first call opens the socket, the later ones reuse it, and it is closed once
                // at the end.
                int fd = -1;
                char *driver = nullptr;
                ASSERT_EQ(ethtool_get_driver(&fd, "v0", &driver), 0);
                EXPECT_STREQ(driver, "veth");
                free(driver);

                // Our channel count shows in ethtool -l; its change shows in what we write back.
                EthtoolChannelSettings ch = {set(2), set(3), kUnset, kUnset};
                ASSERT_EQ(ethtool_set_channels(&fd, "v0", &ch), 0);
                std::string l = ethtool_cmd("-l v0");
                // The tool prints the maxima before the current values under the same labels.
                // Cutting off the first part keeps a maximum from passing for a current count.
                std::string current = l.substr(l.find("Current hardware settings"));
                EXPECT_NE(current.find("RX:\t\t2"), std::string::npos) << l;
                EXPECT_NE(current.find("TX:\t\t3"), std::string::npos) << l;
                ethtool_cmd("-L v0 rx 4");
                // Only tx is requested. The 4 that the tool has just set for rx must survive, so
                // the setter has to read the current state anew and not reuse its earlier one.
                ch = {kUnset, set(1), kUnset, kUnset};
                ASSERT_EQ(ethtool_set_channels(&fd, "v0", &ch), 0);
                l = ethtool_cmd("-l v0");
                current = l.substr(l.find("Current hardware settings"));
                EXPECT_NE(current.find("RX:\t\t4"), std::string::npos) << l;
                EXPECT_NE(current.find("TX:\t\t1"), std::string::npos) << l;

                // Our feature shows in ethtool -k, and keeps what ethtool -K changed.
                ethtool_cmd("-K v0 gro off tx-checksum-ip-generic off");
                // Confirms the starting point: if the tool had failed to turn the feature off, the
                // check for "on" below would prove nothing.
                EXPECT_NE(ethtool_cmd("-k v0").find("generic-receive-offload: off"), std::string::npos);
                int features[_NET_DEV_FEAT_MAX];
                std::fill(std::begin(features), std::end(features), -1);
                features[NET_DEV_FEAT_GRO] = 1;
                ASSERT_EQ(ethtool_set_features(&fd, "v0", features), 0);
                std::string k = ethtool_cmd("-k v0");
                EXPECT_NE(k.find("generic-receive-offload: on"), std::string::npos) << k;
                EXPECT_NE(k.find("tx-checksum-ip-generic: off"), std::string::npos) << k;

                // ethtool -K turned it off: setting it on again is a change we make.
                features[NET_DEV_FEAT_GRO] = -1;
                // Only the prefix is left in the request, so tx-checksum-ip-generic can come on
                // only through it.
                features[NET_DEV_FEAT_TX_CHECKSUM] = 1;
                ASSERT_EQ(ethtool_set_features(&fd, "v0", features), 0);
                EXPECT_NE(ethtool_cmd("-k v0").find("tx-checksum-ip-generic: on"), std::string::npos);

                uint64_t speed = 0;
                int duplex = -1;
                EXPECT_EQ(ethtool_get_link_info(&fd, "v0", nullptr, &speed, &duplex, nullptr), 0);
                // veth reports a fixed 10000 Mb/s, which is 10000000000 in bits per second and too
                // large for 32 bits.
                EXPECT_EQ(speed, UINT64_C(10000000000));
                EXPECT_EQ(duplex, DUPLEX_FULL);
                safe_close(fd);
        });
}

} // namespace
