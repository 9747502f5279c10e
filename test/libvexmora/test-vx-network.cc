// Network state queries on state files written into a private /run, and the links monitor following the
// directories as the network daemon would create them.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "strv.h"
#include "vexmora/vx-network.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::strv_to_vector;
using V = std::vector<std::string>;

// Link 2 holds well-formed values next to broken ones, and link 3 a list with a word that is no
// number. The query tests below depend on the exact strings, including the keys left out:
// ONLINE_STATE, LLMNR, and REQUIRED_FOR_ONLINE for link 3.
void write_state() {
        vxtest::make_dirs("/run/vexmora/netif/links");
        // DNS repeats its first address, so three words must come back as two entries. The literal
        // writes two backslashes into DOMAINS, of which the query returns one.
        vxtest::write_file("/run/vexmora/netif/state", "OPER_STATE=routable\n"
                                                       "CARRIER_STATE=carrier\n"
                                                       "DNS=10.0.0.1 10.0.0.2 10.0.0.1\n"
                                                       "DOMAINS=a\\\\b example.com\n"
                                                       "NTP=\n");
        // A plain colon separates the drop-in paths, so a colon inside a path is written as \x3a
        // and must come back as ':' only after the split.
        vxtest::write_file("/run/vexmora/netif/links/2", "ADMIN_STATE=configured\n"
                                                         "NETWORK_FILE=/etc/vexmora/network/10-eth.network\n"
                                                         "NETWORK_FILE_DROPINS=\"/a/x.conf:/b/with\\x3acolon.conf\"\n"
                                                         "REQUIRED_FOR_ONLINE=yes\n"
                                                         "DNS_DEFAULT_ROUTE=maybe\n"
                                                         "DNS=1.1.1.1 1.1.1.1 9.9.9.9\n"
                                                         "CARRIER_BOUND_TO=2 3\n"
                                                         "CARRIER_BOUND_BY=0\n");
        vxtest::write_file("/run/vexmora/netif/links/3", "CARRIER_BOUND_TO=4 eth0\n"
                                                         "CARRIER_BOUND_BY=   \n");
}

TEST(VxNetwork, SystemState) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                // The queries get s.put() and l.put() as output arguments, and untouched() shows
                // afterwards that a failed query wrote nothing there.
                vxtest::Poisoned<char *, free> s;
                // The sandbox starts without /run/vexmora, so a missing state file is -ENOENT,
                // while a file that lacks the key gives -ENODATA further down.
                EXPECT_EQ(vx_network_get_operational_state(s.put()), -ENOENT);
                vxtest::Poisoned<char **, strv_free> l;
                EXPECT_EQ(vx_network_get_dns(l.put()), -ENOENT);
                EXPECT_TRUE(s.untouched() && l.untouched());

                write_state();
                char *t = nullptr;
                ASSERT_EQ(vx_network_get_carrier_state(&t), 0);
                EXPECT_STREQ(t, "carrier");
                free(t);
                EXPECT_EQ(vx_network_get_online_state(s.put()), -ENODATA);
                EXPECT_EQ(vx_network_get_ntp(l.put()), -ENODATA); // assigned an empty value
                EXPECT_TRUE(s.untouched() && l.untouched());

                char **v = nullptr;
                // The return value is the number of entries after duplicates are dropped, 2 for
                // the three words in the file, and the first occurrence keeps its place.
                EXPECT_EQ(vx_network_get_dns(&v), 2);
                EXPECT_EQ(strv_to_vector(v), V({"10.0.0.1", "10.0.0.2"}));
                v = strv_free(v);
                EXPECT_EQ(vx_network_get_search_domains(&v), 2);
                EXPECT_EQ(strv_to_vector(v), V({"a\\b", "example.com"})); // backslash ordinary
                strv_free(v);

                EXPECT_EQ(vx_network_get_dns(nullptr), -EINVAL);
                EXPECT_EQ(vx_network_get_operational_state(nullptr), -EINVAL);
        }));
}

TEST(VxNetwork, LinkState) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                write_state();

                char *t = nullptr;
                ASSERT_EQ(vx_network_link_get_setup_state(2, &t), 0);
                EXPECT_STREQ(t, "configured");
                free(t);
                vxtest::Poisoned<char *, free> s;
                // Four refusals to tell apart: link 2 has a file without the key, link 9 has no
                // file, and 0 and -1 are no interface indices at all.
                EXPECT_EQ(vx_network_link_get_llmnr(2, s.put()), -ENODATA);
                EXPECT_EQ(vx_network_link_get_llmnr(9, s.put()), -ENOENT);
                EXPECT_EQ(vx_network_link_get_llmnr(0, s.put()), -EINVAL);
                EXPECT_EQ(vx_network_link_get_llmnr(-1, s.put()), -EINVAL);
                EXPECT_TRUE(s.untouched());

                char **v = nullptr;
                EXPECT_EQ(vx_network_link_get_dns(2, &v), 2);
                EXPECT_EQ(strv_to_vector(v), V({"1.1.1.1", "9.9.9.9"}));
                v = strv_free(v);
                // Success is 0 here and not the number of paths, unlike the DNS list above, which
                // returns 2 for two entries.
                EXPECT_EQ(vx_network_link_get_network_file_dropins(2, &v), 0);
                EXPECT_EQ(strv_to_vector(v), V({"/a/x.conf", "/b/with:colon.conf"}));
                strv_free(v);

                // The result has three outcomes: a parsed yes is 1, a missing key is -ENODATA, and
                // text that is no boolean, such as "maybe", is -EINVAL.
                EXPECT_EQ(vx_network_link_get_required_for_online(2), 1);
                EXPECT_EQ(vx_network_link_get_required_for_online(3), -ENODATA); // not 0
                EXPECT_EQ(vx_network_link_get_dns_default_route(2), -EINVAL);

                // Indices come with a terminating 0 entry.
                int *ifis = nullptr;
                // The count of 2 leaves out the terminator, so the array has three elements and
                // reading up to ifis + 3 stays inside it.
                ASSERT_EQ(vx_network_link_get_carrier_bound_to(2, &ifis), 2);
                EXPECT_EQ(std::vector<int>(ifis, ifis + 3), std::vector<int>({2, 3, 0}));
                free(ifis);
                vxtest::Poisoned<int *, free> p;
                EXPECT_EQ(vx_network_link_get_carrier_bound_by(2, p.put()), -EINVAL); // 0 is no index
                // "4 eth0" starts with a valid index, but one bad word fails the whole list and no
                // partial array is handed out.
                EXPECT_EQ(vx_network_link_get_carrier_bound_to(3, p.put()), -EINVAL);
                EXPECT_TRUE(p.untouched());
                EXPECT_EQ(vx_network_link_get_carrier_bound_by(3, p.put()), -ENODATA); // blank value

                struct stat st;
                EXPECT_EQ(vx_network_link_get_stat(2, &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                // A null buffer is accepted and turns the call into a plain check that the link
                // has a state file.
                EXPECT_EQ(vx_network_link_get_stat(2, nullptr), 0);
                EXPECT_EQ(vx_network_link_get_stat(9, nullptr), -ENOENT);
                EXPECT_EQ(vx_network_link_get_stat(0, nullptr), -EINVAL);
        }));
}

bool readable(int fd) {
        // The zero timeout makes this a snapshot. That is enough because inotify queues an event
        // before the system call that caused it returns, so no wait is needed after mkdir() or
        // rename().
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
}

// The monitor watches the deepest directory that exists on the way to the links directory. Each
// flush after a new level appears moves the watch one step down, and the mkdir() calls here follow
// that order.
TEST(VxNetwork, MonitorFollowsDirectoriesAsTheyAppear) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                vx_network_monitor *m = nullptr;
                EXPECT_EQ(vx_network_monitor_new(&m, nullptr), -ENOENT); // not even /run/vexmora
                // /run/vexmora is still missing at this point, so -EINVAL instead of -ENOENT shows
                // that the category is checked before the directories.
                EXPECT_EQ(vx_network_monitor_new(&m, "addresses"), -EINVAL);
                EXPECT_EQ(m, nullptr);

                ASSERT_EQ(mkdir("/run/vexmora", 0755), 0);
                ASSERT_EQ(vx_network_monitor_new(&m, "links"), 0);
                int fd = vx_network_monitor_get_fd(m);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(vx_network_monitor_get_events(m), POLLIN);
                uint64_t t = 0;
                EXPECT_EQ(vx_network_monitor_get_timeout(m, &t), 0);
                // UINT64_MAX means no timeout, so a caller's loop may sleep on the descriptor
                // alone.
                EXPECT_EQ(t, UINT64_MAX);

                // Another directory leaves the watch where it is; the flush just consumes the event.
                EXPECT_FALSE(readable(fd));
                ASSERT_EQ(mkdir("/run/vexmora/other", 0755), 0);
                ASSERT_TRUE(readable(fd));
                EXPECT_EQ(vx_network_monitor_flush(m), 0);
                EXPECT_FALSE(readable(fd));

                ASSERT_EQ(mkdir("/run/vexmora/netif", 0755), 0);
                ASSERT_TRUE(readable(fd));
                EXPECT_EQ(vx_network_monitor_flush(m), 0);
                // Dropping the old watch queued its IN_IGNORED event; the next flush takes it.
                ASSERT_TRUE(readable(fd));
                EXPECT_EQ(vx_network_monitor_flush(m), 0);
                // The watch left /run/vexmora.
                ASSERT_EQ(mkdir("/run/vexmora/more", 0755), 0);
                EXPECT_FALSE(readable(fd));

                ASSERT_EQ(mkdir("/run/vexmora/netif/links", 0755), 0);
                ASSERT_TRUE(readable(fd));
                EXPECT_EQ(vx_network_monitor_flush(m), 0);
                // As one level up, moving the watch leaves an IN_IGNORED event behind. Without
                // this second flush the descriptor would still be readable and the check after the
                // next mkdir() would fail.
                EXPECT_EQ(vx_network_monitor_flush(m), 0);
                ASSERT_EQ(mkdir("/run/vexmora/netif/other", 0755), 0);
                EXPECT_FALSE(readable(fd));

                // Now the links directory itself: a state file moved into place wakes the monitor.
                vxtest::write_file("/run/vexmora/netif/links/.#2", "OPER_STATE=routable\n");
                // Creating and writing the temporary file wakes nobody. A reader is woken by the
                // rename and so finds a complete state file.
                EXPECT_FALSE(readable(fd));
                ASSERT_EQ(rename("/run/vexmora/netif/links/.#2", "/run/vexmora/netif/links/2"), 0);
                ASSERT_TRUE(readable(fd));
                EXPECT_EQ(vx_network_monitor_flush(m), 0);
                EXPECT_FALSE(readable(fd));
                ASSERT_EQ(unlink("/run/vexmora/netif/links/2"), 0);
                EXPECT_TRUE(readable(fd));
                EXPECT_EQ(vx_network_monitor_flush(m), 0);

                EXPECT_EQ(vx_network_monitor_unref(m), nullptr);
                // F_GETFD fails on a closed descriptor, which shows that the last unref closed it.
                // poll() would not do, since it reports a closed descriptor as an event as well.
                EXPECT_EQ(fcntl(fd, F_GETFD), -1);
                // Unref takes null and returns null, while the other calls on a null monitor fail
                // with -EINVAL.
                EXPECT_EQ(vx_network_monitor_unref(nullptr), nullptr);
                EXPECT_EQ(vx_network_monitor_flush(nullptr), -EINVAL);
                EXPECT_EQ(vx_network_monitor_get_fd(nullptr), -EINVAL);
        }));
}

TEST(VxNetwork, MonitorOnDescriptorZero) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                vxtest::make_dirs("/run/vexmora/netif/links");
                // A new descriptor gets the lowest free number, so with standard input closed the
                // monitor's own becomes 0. Code that took 0 for "no descriptor" would fail here.
                ASSERT_EQ(close(STDIN_FILENO), 0);
                vx_network_monitor *m = nullptr;
                ASSERT_EQ(vx_network_monitor_new(&m, nullptr), 0);
                EXPECT_NE(m, nullptr);
                EXPECT_EQ(vx_network_monitor_get_fd(m), 0);
                vx_network_monitor_unref(m);
        }));
}

} // namespace
