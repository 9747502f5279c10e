// Inotify sources: one kernel watch per inode and priority with the union of the masks, events
// filtered per source (all but the ones about the watch or the queue), priorities, sources that go
// or are held back while an event waits for them, and what a forked child leaves alone.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "event-source.h"
#include "fd-util.h"
#include "files.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "time-util.h"
#include "vexmora/vx-event.h"

namespace {

using vxtest::run_in_child;

vx_event *const DEFAULT_LOOP = reinterpret_cast<vx_event *>(1);

// The events each source's callback saw, by the source's name.
struct Recorder {
        struct Tag {
                Recorder *r;
                std::string name;
                bool release_self = false;
        };
        std::map<std::string, std::vector<uint32_t>> masks;

        static int callback(vx_event_source *s, const struct inotify_event *ev, void *userdata) {
                auto *t = static_cast<Tag *>(userdata);
                t->r->masks[t->name].push_back(ev->mask);
                if (t->release_self)
                        vx_event_source_unref(s);
                return 0;
        }
        size_t count(const std::string &name, uint32_t mask) const {
                auto it = masks.find(name);
                if (it == masks.end())
                        return 0;
                size_t n = 0;
                for (uint32_t m : it->second)
                        n += (m & mask) != 0;
                return n;
        }
        size_t total(const std::string &name) const {
                auto it = masks.find(name);
                return it == masks.end() ? 0 : it->second.size();
        }
};

// The watches of every inotify instance of this process: one list of kernel masks per instance.
std::vector<std::vector<uint32_t>> inotify_watches() {
        std::vector<std::vector<uint32_t>> all;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                if (std::filesystem::read_symlink(entry.path(), ec) != "anon_inode:inotify")
                        continue;
                std::istringstream info(vxtest::read_file("/proc/self/fdinfo/" + entry.path().filename().string()));
                std::vector<uint32_t> masks;
                for (std::string line; std::getline(info, line);) {
                        size_t p = line.find(" mask:");
                        if (line.rfind("inotify wd:", 0) == 0 && p != std::string::npos)
                                masks.push_back(static_cast<uint32_t>(std::stoul(line.substr(p + 6), nullptr, 16)));
                }
                all.push_back(masks);
        }
        return all;
}

// Runs iterations without sleeping until one finds nothing to do.
void drain(vx_event *e) {
        for (int i = 0; i < 100; i++) {
                int r = vx_event_run(e, 0);
                ASSERT_GE(r, 0) << strerror(-r);
                if (r == 0)
                        return;
        }
        FAIL() << "still busy";
}

class EventInotify : public testing::Test {
      protected:
        void SetUp() override {
                ASSERT_EQ(vx_event_new(e_.put()), 0);
                file_ = dir_.file("f", "x");
                other_ = dir_.file("g", "y");
        }
        vx_event *e() { return e_.get(); }
        vx_event_source *add(const std::string &path, uint32_t mask, Recorder::Tag *tag) {
                vx_event_source *s = nullptr;
                EXPECT_EQ(vx_event_add_inotify(e(), &s, path.c_str(), mask, Recorder::callback, tag), 0);
                sources_.emplace_back(s);
                return s;
        }
        // IN_ATTRIB and IN_MODIFY. The kernel merges an event into an equal one queued right before it.
        void touch(const std::string &path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0) << strerror(errno); }
        void append(const std::string &path) {
                OwnedFd fd{open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
                ASSERT_TRUE(fd) << strerror(errno);
                ASSERT_EQ(write(fd.get(), "+", 1), 1);
        }

        vxtest::TempDir dir_{"event-inotify"};
        std::string file_, other_;
        Recorder rec_;
        OwnedEvent e_;
        std::vector<OwnedEventSource> sources_;
};

TEST_F(EventInotify, SourcesOnOneInodeShareAWatchAndSeeTheirOwnEvents) {
        Recorder::Tag a{&rec_, "a"}, b{&rec_, "b"};
        add(file_, IN_ATTRIB | IN_EXCL_UNLINK, &a);
        add(file_, IN_MODIFY | IN_ONESHOT, &b);
        auto watches = inotify_watches();
        ASSERT_EQ(watches.size(), 1u);
        // Flags of adding are no events; children are excluded only if every source says so.
        EXPECT_EQ(watches[0], (std::vector<uint32_t>{IN_ATTRIB | IN_MODIFY}));

        touch(file_);
        drain(e());
        append(file_);
        drain(e());
        EXPECT_EQ(rec_.masks["a"], (std::vector<uint32_t>{IN_ATTRIB}));
        EXPECT_EQ(rec_.masks["b"], (std::vector<uint32_t>{IN_MODIFY}));
        EXPECT_EQ(vx_event_source_get_enabled(sources_[1].get(), nullptr), 0); // fired once

        // Losing the watch concerns every online source, whatever its mask.
        ASSERT_EQ(vx_event_source_set_enabled(sources_[1].get(), VX_EVENT_ON), 0);
        ASSERT_EQ(unlink(file_.c_str()), 0);
        drain(e());
        EXPECT_EQ(rec_.count("a", IN_IGNORED), 1u);
        EXPECT_EQ(rec_.count("b", IN_IGNORED), 1u);
        EXPECT_EQ(rec_.count("b", IN_ATTRIB | IN_DELETE_SELF), 0u);
}

TEST_F(EventInotify, EachPriorityHasItsOwnInstance) {
        Recorder::Tag a{&rec_, "a"}, b{&rec_, "b"};
        vx_event_source *s = add(file_, IN_ATTRIB, &a);
        add(file_, IN_ATTRIB, &b);
        // Right after adding the descriptor to add the watch with is still there.
        ASSERT_EQ(vx_event_source_set_priority(s, 10), 0);
        auto watches = inotify_watches();
        ASSERT_EQ(watches.size(), 2u);
        EXPECT_EQ(watches[0].size() + watches[1].size(), 2u);

        touch(file_);
        drain(e());
        EXPECT_EQ(rec_.total("a"), 1u);
        EXPECT_EQ(rec_.total("b"), 1u);
        // After an iteration it is gone.
        EXPECT_EQ(vx_event_source_set_priority(s, 0), -EOPNOTSUPP);
        int64_t prio;
        ASSERT_EQ(vx_event_source_get_priority(s, &prio), 0);
        EXPECT_EQ(prio, 10);
}

TEST_F(EventInotify, APendingSourceStaysWithTheEventItWaitsFor) {
        Recorder::Tag a{&rec_, "a"}, b{&rec_, "b"};
        vx_event_source *s = add(file_, IN_ATTRIB, &a);
        drain(e());
        touch(file_);
        ASSERT_EQ(vx_event_prepare(e()), 0);
        ASSERT_EQ(vx_event_wait(e(), UINT64_MAX), 1);
        ASSERT_EQ(vx_event_source_get_pending(s), 1);

        // A new source on the inode opens it again, but the event stays in this priority's buffer.
        add(file_, IN_ATTRIB, &b);
        EXPECT_EQ(vx_event_source_set_priority(s, 10), -EOPNOTSUPP);
        ASSERT_EQ(vx_event_dispatch(e()), 1);
        drain(e());
        EXPECT_EQ(rec_.masks["a"], (std::vector<uint32_t>{IN_ATTRIB}));
        EXPECT_EQ(rec_.total("b"), 0u);
}

TEST_F(EventInotify, AnEventIsDoneWithOnceItsLastPendingSourceGoes) {
        Recorder::Tag a{&rec_, "a"}, b{&rec_, "b"};
        vx_event_source *sa = add(file_, IN_ATTRIB, &a);
        vx_event_source *sb = add(file_, IN_ATTRIB, &b);
        drain(e());
        touch(file_);
        ASSERT_EQ(vx_event_run(e(), UINT64_MAX), 1);
        ASSERT_EQ(rec_.total("a") + rec_.total("b"), 1u);

        // Released before its turn: the other one must not get the event a second time.
        bool a_ran = rec_.total("a") == 1;
        for (auto &o : sources_)
                if (o.get() == (a_ran ? sb : sa))
                        o.reset();
        drain(e());
        EXPECT_EQ(rec_.total(a_ran ? "a" : "b"), 1u);
        EXPECT_EQ(rec_.total(a_ran ? "b" : "a"), 0u);

        // Nor does disabling it.
        vx_event_source *left = a_ran ? sa : sb;
        Recorder::Tag c{&rec_, "c"};
        vx_event_source *sc = add(file_, IN_ATTRIB, &c);
        drain(e());
        touch(file_);
        ASSERT_EQ(vx_event_run(e(), UINT64_MAX), 1);
        vx_event_source *waiting = rec_.total("c") == 1 ? left : sc;
        ASSERT_EQ(vx_event_source_set_enabled(waiting, VX_EVENT_OFF), 0);
        drain(e());
        EXPECT_EQ(rec_.total("a") + rec_.total("b") + rec_.total("c"), 2u);
}

TEST_F(EventInotify, ASourceReleasingItselfLeavesTheOthersTheirEvent) {
        Recorder::Tag a{&rec_, "a"}, b{&rec_, "b"};
        a.release_self = true;
        vx_event_source *s = nullptr;
        ASSERT_EQ(vx_event_add_inotify(e(), &s, file_.c_str(), IN_ATTRIB, Recorder::callback, &a), 0);
        add(file_, IN_ATTRIB, &b);
        drain(e());

        touch(file_);
        drain(e());
        touch(file_);
        drain(e());
        EXPECT_EQ(rec_.total("a"), 1u);
        EXPECT_EQ(rec_.total("b"), 2u);
}

TEST_F(EventInotify, AQueueOverflowReachesEveryOnlineSourceOnce) {
        Recorder::Tag a{&rec_, "a"}, c{&rec_, "c"}, b{&rec_, "b"}, off{&rec_, "off"};
        std::string third = dir_.file("h", "");
        add(file_, IN_ATTRIB, &a);
        add(third, IN_ATTRIB, &c);
        add(other_, IN_DELETE_SELF, &b);
        vx_event_source *z = add(other_, IN_DELETE_SELF, &off);
        ASSERT_EQ(vx_event_source_set_enabled(z, VX_EVENT_OFF), 0);
        drain(e());

        // More than the kernel queues for one instance (fs.inotify.max_queued_events), taking turns so
        // that none is merged.
        unsigned limit = std::stoul(vxtest::read_file("/proc/sys/fs/inotify/max_queued_events"));
        for (unsigned i = 0; i <= limit; i++)
                touch(i % 2 ? file_ : third);
        for (unsigned i = 0; i <= 2 * limit; i++) {
                int r = vx_event_run(e(), 0);
                ASSERT_GE(r, 0) << strerror(-r);
                if (r == 0)
                        break;
        }
        for (const char *name : {"a", "b", "c"})
                EXPECT_EQ(rec_.count(name, IN_Q_OVERFLOW), 1u) << name;
        // The overflow comes on top of what fitted.
        EXPECT_EQ(rec_.count("a", IN_ATTRIB) + rec_.count("c", IN_ATTRIB), limit);
        EXPECT_EQ(rec_.total("b"), 1u);
        EXPECT_EQ(rec_.total("off"), 0u);
}

TEST_F(EventInotify, EventsOfAWatchRemovedMeanwhileAreDropped) {
        Recorder::Tag a{&rec_, "a"}, b{&rec_, "b"};
        vx_event_source *s = add(file_, IN_ATTRIB, &a);
        add(other_, IN_ATTRIB, &b); // keeps the instance
        drain(e());
        touch(file_);
        sources_[0].reset(); // the event is queued in the kernel already
        (void) s;
        touch(other_);
        drain(e());
        EXPECT_EQ(rec_.total("a"), 0u);
        EXPECT_EQ(rec_.masks["b"], (std::vector<uint32_t>{IN_ATTRIB}));
}

TEST_F(EventInotify, ARateLimitedSourceLetsTheLoopSleep) {
        Recorder::Tag a{&rec_, "a"};
        vx_event_source *s = add(file_, IN_ATTRIB | IN_MODIFY, &a);
        ASSERT_EQ(vx_event_source_set_ratelimit(s, 200 * USEC_PER_MSEC, 2), 0);
        ASSERT_EQ(vx_event_source_set_ratelimit_expire_callback(s,
                                                                [](vx_event_source *, void *u) {
                                                                        auto *t = static_cast<Recorder::Tag *>(u);
                                                                        t->r->masks["expired"].push_back(0);
                                                                        return 0;
                                                                }),
                  0);
        drain(e());
        touch(file_);
        append(file_);
        touch(file_);
        drain(e());
        EXPECT_EQ(rec_.total("a"), 2u);
        ASSERT_EQ(vx_event_source_is_ratelimited(s), 1);

        // The third event waits in the buffer for the source, and a fourth in the kernel: nothing to
        // do until the window ends, which the loop sleeps through after at most one look at the queue.
        append(file_);
        int runs = 0;
        for (; runs < 10 && rec_.total("expired") == 0; runs++)
                ASSERT_EQ(vx_event_run(e(), UINT64_MAX), 0);
        EXPECT_EQ(rec_.total("expired"), 1u);
        EXPECT_LE(runs, 2);
        drain(e());
        EXPECT_EQ(rec_.masks["a"], (std::vector<uint32_t>{IN_ATTRIB, IN_MODIFY, IN_ATTRIB, IN_MODIFY}));
}

TEST_F(EventInotify, AddingChecksAndAccessors) {
        Recorder::Tag a{&rec_, "a"};
        vx_event_source *s = nullptr;
        EXPECT_EQ(vx_event_add_inotify(e(), &s, nullptr, IN_ATTRIB, Recorder::callback, &a), -EINVAL);
        EXPECT_EQ(vx_event_add_inotify(e(), &s, file_.c_str(), IN_ATTRIB | IN_MASK_ADD, Recorder::callback, &a),
                  -EINVAL);
        EXPECT_EQ(vx_event_add_inotify(e(), &s, (dir_ / "missing").c_str(), IN_ATTRIB, Recorder::callback, &a),
                  -ENOENT);
        EXPECT_EQ(vx_event_add_inotify(e(), &s, file_.c_str(), IN_ATTRIB | IN_ONLYDIR, Recorder::callback, &a),
                  -ENOTDIR);
        EXPECT_EQ(vx_event_add_inotify(DEFAULT_LOOP, &s, file_.c_str(), IN_ATTRIB, Recorder::callback, &a), -ENOPKG);
        EXPECT_EQ(vx_event_add_inotify_fd(e(), &s, -1, IN_ATTRIB, Recorder::callback, &a), -EBADF);
        EXPECT_EQ(vx_event_add_inotify_fd(nullptr, &s, 0, IN_ATTRIB, Recorder::callback, &a), -EINVAL);
        EXPECT_EQ(s, nullptr);
        // Nothing was left behind by the refusals.
        EXPECT_TRUE(inotify_watches().empty());
        EXPECT_EQ(e_->n_sources, 0u);

        // The caller's descriptor stays the caller's.
        OwnedFd fd{open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_EQ(vx_event_add_inotify_fd(e(), &s, fd.get(), IN_CREATE, Recorder::callback, &a), 0);
        OwnedEventSource owner{s};
        EXPECT_GE(fcntl(fd.get(), F_GETFD), 0);
        uint32_t mask = 0;
        EXPECT_EQ(vx_event_source_get_inotify_mask(s, &mask), 0);
        EXPECT_EQ(mask, static_cast<uint32_t>(IN_CREATE));
        const char *path = nullptr;
        ASSERT_EQ(vx_event_source_get_inotify_path(s, &path), 0);
        EXPECT_STREQ(path, std::filesystem::canonical(dir_.path()).c_str());
        dir_.file("new", "");
        drain(e());
        EXPECT_EQ(rec_.masks["a"], (std::vector<uint32_t>{IN_CREATE}));

        // Other kinds have neither.
        OwnedEventSource d;
        ASSERT_EQ(vx_event_add_defer(e(), d.put(), nullptr, nullptr), 0);
        EXPECT_EQ(vx_event_source_get_inotify_mask(d.get(), &mask), -EDOM);
        EXPECT_EQ(vx_event_source_get_inotify_path(d.get(), &path), -EDOM);

        // A source outliving its loop has no path left to tell.
        d.reset();
        ASSERT_EQ(vx_event_source_set_floating(s, 1), 1);
        e_.reset();
        EXPECT_EQ(vx_event_source_get_inotify_path(s, &path), -ESTALE);
}

bool floating_destroyed = false;

TEST_F(EventInotify, AFloatingSourceGoesWithItsLoop) {
        // Without a callback an event ends the loop, with the userdata as the code.
        ASSERT_EQ(vx_event_add_inotify(e(), nullptr, file_.c_str(), IN_ATTRIB, nullptr, INT_TO_PTR(7)), 0);
        vx_event_source *s = e_->sources;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(vx_event_source_get_floating(s), 1);
        const char *d = nullptr;
        ASSERT_EQ(vx_event_source_get_description(s, &d), 0);
        EXPECT_EQ(d, file_);
        ASSERT_EQ(vx_event_source_set_destroy_callback(s, [](void *) { floating_destroyed = true; }), 0);
        touch(file_);
        EXPECT_EQ(vx_event_loop(e()), 7);
        EXPECT_FALSE(floating_destroyed);

        e_.reset();
        EXPECT_TRUE(floating_destroyed);
        EXPECT_TRUE(inotify_watches().empty());
}

TEST_F(EventInotify, ReleasingInAForkedChildLeavesTheParentsWatch) {
        Recorder::Tag a{&rec_, "a"};
        vx_event_source *s = add(file_, IN_ATTRIB, &a);
        drain(e());
        run_in_child([&] {
                EXPECT_EQ(vx_event_source_get_inotify_mask(s, nullptr), -EINVAL);
                uint32_t mask;
                EXPECT_EQ(vx_event_source_get_inotify_mask(s, &mask), -ECHILD);
                sources_.clear();
        });
        touch(file_);
        drain(e());
        EXPECT_EQ(rec_.masks["a"], (std::vector<uint32_t>{IN_ATTRIB}));
}

} // namespace
