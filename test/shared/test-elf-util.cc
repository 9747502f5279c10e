// Core files made with gcore from programs built here, and plain ELF objects, analysed and compared with
// what gdb and readelf say about them.
#include <gtest/gtest.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "elf-util.h"
#include "fd-util.h"
#include "files.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"
#include "vexmora/vx-json.h"

using namespace vxtest;

namespace {

// Three threads, each 100 calls deep in recurse(), wait to be dumped; "ready" comes once all are there.
constexpr const char *THREADS_PROGRAM = R"(
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static pthread_barrier_t barrier;

__attribute__((noinline)) static int recurse(int n, int main_thread) {
        if (n == 0) {
                pthread_barrier_wait(&barrier);
                if (main_thread) {
                        printf("ready\n");
                        fflush(stdout);
                }
                for (;;)
                        pause();
        }
        return recurse(n - 1, main_thread) + 1;
}

static void *run(void *arg) {
        (void) arg;
        return (void *) (long) recurse(100, 0);
}

int main(void) {
        pthread_t t[2];
        pthread_barrier_init(&barrier, NULL, 3);
        for (int i = 0; i < 2; i++)
                pthread_create(&t[i], NULL, run, NULL);
        return recurse(100, 1);
}
)";

// A library with two dlopen notes, and one with none.
constexpr const char *NOTES_LIBRARY = R"(
#define NOTE(name, json) \
        __attribute__((used, section(".note.dlopen"), aligned(4))) static const struct { \
                unsigned namesz, descsz, type; char owner[4]; char desc[(sizeof(json) + 3) & ~3]; \
        } name = {4, sizeof(json), 0x407c0c0a, "FDO", json}
NOTE(first, "[{\"feature\":\"one\",\"soname\":[\"libone.so.1\"]}]");
NOTE(second, "[{\"feature\":\"two\",\"soname\":[\"libtwo.so.2\"]},{\"feature\":\"three\"}]");
int notes_library_function(void) { return 1; }
)";
// It has neither a package note nor a dlopen note, so what the analysis can say about its module
// comes down to the build ID.
constexpr const char *PLAIN_LIBRARY = "int plain_library_function(void) { return 2; }\n";

// The same string goes into the package note at link time and into the module line expected from
// the analysis, so that test does not depend on the host's architecture.
std::string machine() {
        struct utsname u;
        uname(&u);
        return u.machine;
}

// The directory and the outcome of the builds made in it. A later success does not clear why, so a
// test can run several builds and check it once after the last.
struct Built {
        TempDir dir{"test-elf-util"};
        std::string why;

        // Compiles source into path (relative to dir) with the extra options; sets why on failure.
        std::string build(const std::string &name, const std::string &source, const std::string &options) {
                // Both paths stand in single quotes in the shell command below, while options goes
                // in as it is: a caller whose option holds spaces or double quotes has to quote it
                // itself.
                std::string src = dir / (name + ".c");
                write_file(src, source);
                std::string out = dir / name;
                int status = 0;
                std::string log = run_command("cc -g -O0 " + options + " -o '" + out + "' '" + src + "' 2>&1", &status);
                if (status != 0)
                        why = "cc failed: " + log;
                return out;
        }
};

// Takes the text from behind "Build ID: " to the end of that line. A file without a build ID gives
// an empty string.
std::string readelf_build_id(const std::string &path) {
        std::string out = run_command("readelf -n '" + path + "'");
        size_t at = out.find("Build ID: ");
        if (at == std::string::npos)
                return "";
        at += strlen("Build ID: ");
        return out.substr(at, out.find('\n', at) - at);
}

// What one analysis produced. has_text keeps "no text was returned" apart from "the text was
// empty", which the text member alone cannot show.
struct Result {
        int r;
        std::string text;
        OwnedJsonVariant package, dlopen;
        std::string log;
        bool has_text;
};

// Runs parse_elf_object() on a freshly opened file and collects all its outputs together with what
// it logged. An output that is not wanted is passed as a null pointer, and its member of the
// result stays empty.
Result analyse(const std::string &path, const char *executable, bool want_text = true, bool want_dlopen = true) {
        Result res;
        OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        // The fatal ASSERT macros return without a value and so do not compile in a function that
        // returns one; a failed open is therefore only recorded here, and the call below still
        // runs.
        EXPECT_TRUE(fd) << path;
        char *text = nullptr;
        res.log = capture_log([&] {
                res.r = parse_elf_object(fd.get(), executable, nullptr, false, want_text ? &text : nullptr,
                                         res.package.put(), want_dlopen ? res.dlopen.put() : nullptr);
        });
        res.has_text = text != nullptr;
        if (text)
                res.text = text;
        // The text comes back as a C string that the caller has to free; when there is none,
        // free() of a null pointer does nothing.
        free(text);
        return res;
}

// Trees are compared by their formatted text, which covers the order of members as well as their
// values. An absent tree reads "null", so two absent ones compare equal.
std::string json_text(vx_json_variant *v) {
        if (!v)
                return "null";
        char *s = nullptr;
        EXPECT_GE(vx_json_variant_format(v, 0, &s), 0);
        // Building a std::string from a null pointer is undefined, hence the fallback if
        // formatting failed.
        std::string t = s ? s : "";
        free(s);
        return t;
}

// A null at any step, be it the object, the key or the string, ends as an empty string, so lookups
// can be nested without checks between them.
std::string member_string(vx_json_variant *v, const char *key) {
        vx_json_variant *w = v ? vx_json_variant_by_key(v, key) : nullptr;
        const char *s = w ? vx_json_variant_string(w) : nullptr;
        return s ? s : "";
}

// A copy of the core whose last PT_LOAD but one ends beyond the 64-bit address space.
void copy_with_overflowing_load(const std::string &from, const std::string &to) {
        std::string data = read_file(from);
        ASSERT_GE(data.size(), sizeof(Elf64_Ehdr));
        Elf64_Ehdr eh;
        // The headers are copied out and back with memcpy, since an offset into the string's bytes
        // need not be aligned for the ELF structures.
        memcpy(&eh, data.data(), sizeof eh);
        // The walk below steps by sizeof(Elf64_Phdr), which is right only if the file's entries
        // have that size; this also turns away 32-bit cores, whose entries are smaller.
        ASSERT_EQ(eh.e_phentsize, sizeof(Elf64_Phdr));
        std::vector<size_t> loads;
        for (size_t i = 0; i < eh.e_phnum; i++) {
                Elf64_Phdr ph;
                memcpy(&ph, data.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
                if (ph.p_type == PT_LOAD)
                        loads.push_back(eh.e_phoff + i * sizeof ph);
        }
        // With three or more, the changed segment has at least one ordinary segment before it and
        // one after it.
        ASSERT_GE(loads.size(), 3u);
        Elf64_Phdr ph;
        size_t at = loads[loads.size() - 2];
        memcpy(&ph, data.data() + at, sizeof ph);
        // This is 0xfffffffffffff000, the start of the last page. Adding the size of even a single
        // 4096-byte page gives 2^64, which wraps to 0.
        ph.p_vaddr = UINT64_MAX - 0xfff;
        memcpy(data.data() + at, &ph, sizeof ph);
        write_file(to, data);
}

bool have_tools() {
        int status = 0;
        run_command("command -v cc gcore gdb readelf >/dev/null 2>&1", &status);
        return status == 0;
}

} // namespace

TEST(ElfUtil, Loaders) {
        EXPECT_GE(dlopen_dw(), 0);
        // The first call may do the loading or find it done already, so any non-negative result
        // will do there; a repeated call has nothing left to do and must return exactly 0.
        EXPECT_EQ(dlopen_dw(), 0);
        EXPECT_GE(dlopen_elf(), 0);
        EXPECT_EQ(dlopen_elf(), 0);
}

TEST(ElfUtil, CoreOfThreeThreads) {
        if (!have_tools())
                VX_SKIP_MISSING_PEER() << "cc, gdb or binutils missing";
        Built b;
        std::string arch = machine();
        std::string meta = R"({"type":"pkg","name":"foo","version":"1.2","architecture":")" + arch + R"("})";
        // The JSON is handed over with -Xlinker because -Wl would split it at its commas. The
        // single quotes keep the shell from removing its double quotes.
        std::string prog = b.build("threads", THREADS_PROGRAM, "-pthread -Xlinker '--package-metadata=" + meta + "'");
        ASSERT_TRUE(b.why.empty()) << b.why;

        // The program, stopped in gcore's hands; its core is all we need of it.
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                // The copy made by dup2() does not inherit O_CLOEXEC, so the program keeps its
                // standard output while both original pipe ends close at the exec.
                dup2(out[1], STDOUT_FILENO);
                execl(prog.c_str(), prog.c_str(), nullptr);
                // Leaves without running the exit handlers and stdio flushes that belong to the
                // test process.
                _exit(127);
        }
        // The parent's write end has to go before the read: if the exec failed, the read then sees
        // end of file and the assertion fails instead of blocking forever.
        close(out[1]);
        char buf[16] = {};
        // Main prints only after the barrier has let it through, so by now all three threads have
        // reached the bottom of their recursion. Reading one byte less than the buffer holds keeps
        // it terminated.
        ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
        close(out[0]);
        ASSERT_STREQ(buf, "ready\n");
        std::string core = b.dir / "core";
        int status = 0;
        std::string gcore_log = run_command("gcore -o '" + core + "' " + std::to_string(pid) + " 2>&1", &status);
        // gdb reads the core that gcore wrote, named with the process ID appended, and not the
        // live process. 70 frames are more than the 64 compared below; -nx keeps a user's gdb
        // start-up files out of the output.
        std::string bt = run_command("gdb -batch -nx -ex 'thread apply all bt 70' '" + prog + "' '" + core + "." +
                                             std::to_string(pid) + "' 2>/dev/null",
                                     nullptr);
        // The program pauses forever, so it is killed and reaped before gcore's status is
        // asserted; a failed assertion returns from the test at once.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(status, 0) << gcore_log;
        core += "." + std::to_string(pid);

        Result res = analyse(core, nullptr);
        ASSERT_EQ(res.r, 0) << res.log;
        std::vector<std::string> lines = vxtest::lines_of(res.text);

        // The program's module line comes from its package note.
        std::string module_line = "Module " + prog + " from pkg foo-1.2." + arch;
        EXPECT_NE(std::find(lines.begin(), lines.end(), module_line), lines.end()) << res.text;
        vx_json_variant *mod = vx_json_variant_by_key(res.package.get(), prog.c_str());
        ASSERT_NE(mod, nullptr) << json_text(res.package.get());
        EXPECT_EQ(member_string(mod, "buildId"), readelf_build_id(prog));
        EXPECT_EQ(member_string(mod, "name"), "foo");
        EXPECT_EQ(member_string(res.package.get(), "elfType"), "coredump");
        EXPECT_FALSE(member_string(res.package.get(), "elfArchitecture").empty());
        EXPECT_EQ(lines.back(),
                  "ELF object binary architecture: " + member_string(res.package.get(), "elfArchitecture"));

        // gdb's function names per thread (by LWP) and frame.
        std::map<std::string, std::vector<std::string>> gdb_frames;
        // The thread whose frames are being read; it stays empty until the first thread header,
        // and frame lines before that are skipped.
        std::string lwp;
        for (const std::string &l : vxtest::lines_of(bt)) {
                if (size_t at = l.find("(LWP "); l.starts_with("Thread ") && at != std::string::npos) {
                        // In "Thread 1 (LWP 4242):" the match is at 9, so the number starts at 14
                        // and the parenthesis at 18 gives a length of 18 - 9 - 5 = 4: "4242".
                        lwp = l.substr(at + 5, l.find(')', at) - at - 5);
                        continue;
                }
                if (!l.starts_with("#") || lwp.empty())
                        continue;
                std::istringstream in(l);
                std::string num, word, fn;
                in >> num >> word;
                // gdb leaves the address out when a frame stands at the start of a source line, as
                // in "#0  fn (...)", so the second word can already be the function.
                fn = word;
                if (word.starts_with("0x"))
                        in >> word >> fn; // "0x… in fn (…)"
                gdb_frames[lwp].push_back(fn);
        }

        // Three blocks separated by single blank lines, frames #0 to #63 each.
        int blocks = 0;
        for (size_t i = 0; i < lines.size(); i++) {
                if (!lines[i].starts_with("Stack trace of thread "))
                        continue;
                if (blocks > 0) {
                        // An empty line directly above and a non-empty one above that make exactly
                        // one blank line. The first block is exempt.
                        EXPECT_EQ(lines[i - 1], "");
                        EXPECT_NE(lines[i - 2], "");
                }
                blocks++;
                std::string tid = lines[i].substr(strlen("Stack trace of thread "));
                tid.pop_back(); // ':'
                // A thread that gdb did not list gets an empty entry here, so the size check below
                // fails with a message before gdb[f] could run past the end.
                const std::vector<std::string> &gdb = gdb_frames[tid];
                ASSERT_GE(gdb.size(), 64u) << "thread " << tid << ":\n" << bt;
                int recursions = 0;
                for (unsigned f = 0; f < 64; f++) {
                        ASSERT_LT(i + 1 + f, lines.size());
                        const std::string &fl = lines[i + 1 + f];
                        char prefix[8];
                        // The number is padded to two places: frame 5 gives "#5  0x" and frame 63
                        // gives "#63 0x", six characters each, which fit the buffer with the
                        // terminator.
                        snprintf(prefix, sizeof prefix, "#%-2u 0x", f);
                        ASSERT_TRUE(fl.starts_with(prefix)) << fl;
                        // "#N  0x<16 digits> NAME (MODULE + 0xOFF)"
                        std::istringstream words(fl);
                        std::string num, pc, fn;
                        words >> num >> pc >> fn;
                        // "0x" and 16 digits make 18 characters, so a short address must be padded
                        // with zeros.
                        EXPECT_EQ(pc.size(), 18u) << fl;
                        // Names are compared only for frames in the program's own module. In a
                        // library such as libc several symbols can share one address, and two
                        // tools may pick different ones.
                        if (fl.find(" (" + prog + " + 0x") != std::string::npos) {
                                EXPECT_EQ(fn, gdb[f]) << "thread " << tid << " frame " << f;
                                recursions += fn == "recurse";
                        }
                }
                // recurse() is on each stack 101 times, for n from 100 down to 0, so it outlasts
                // the 64 frames shown. Only the few innermost frames belong to the waiting calls,
                // which leaves well over 50.
                EXPECT_GT(recursions, 50);
                // Frame 0 is on line i + 1 and frame 63 on line i + 64, so a 65th frame would be
                // on line i + 65. After the last block that line may not exist.
                if (i + 65 < lines.size()) {
                        EXPECT_FALSE(lines[i + 65].starts_with("#64")) << lines[i + 65];
                }
        }
        EXPECT_EQ(blocks, 3) << res.text;

        // A root of the host's own needs nothing of libdw; another one needs a libdw that can set it.
        for (const char *root : {"", "/", "/tmp/elsewhere"}) {
                SCOPED_TRACE(root);
                OwnedFd fd{open(core.c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedJsonVariant v;
                int r = 0;
                std::string log = capture_log(
                        [&] { r = parse_elf_object(fd.get(), nullptr, root, true, nullptr, v.put(), nullptr); });
                if (std::string(root) != "/tmp/elsewhere") {
                        EXPECT_EQ(r, 0) << log;
                        EXPECT_EQ(json_text(v.get()), json_text(res.package.get()));
                } else if (r < 0) {
                        // Success is accepted as well, since it depends on the libdw found at run
                        // time; -EOPNOTSUPP is the only failure allowed.
                        EXPECT_EQ(r, -EOPNOTSUPP) << log;
                }
        }

        // Without the program's file the notes are looked for in the core's segments; one whose end address
        // overflows ends that walk, and the analysis goes on to the threads.
        {
                std::string bad = b.dir / "core.bad";
                ASSERT_NO_FATAL_FAILURE(copy_with_overflowing_load(core, bad));
                // With the file moved away the analysis cannot open it under its path. It is moved
                // back before any result is checked, as the analysis without text further down
                // needs it to give the same JSON; analyse() has no fatal assertion that could
                // return in between.
                ASSERT_EQ(rename(prog.c_str(), (prog + ".moved").c_str()), 0);
                Result o = analyse(bad, nullptr);
                ASSERT_EQ(rename((prog + ".moved").c_str(), prog.c_str()), 0);
                EXPECT_EQ(o.r, 0) << o.log;
                EXPECT_LOGGED(o.log, "Abort due to corrupted core dump, end of segment address");
                EXPECT_NE(o.text.find("Stack trace of thread "), std::string::npos) << o.text;
        }

        // Without text: no text, the same JSON.
        Result quiet = analyse(core, nullptr, false);
        ASSERT_EQ(quiet.r, 0) << quiet.log;
        EXPECT_FALSE(quiet.has_text);
        EXPECT_EQ(json_text(quiet.package.get()), json_text(res.package.get()));
}

TEST(ElfUtil, Objects) {
        if (!have_tools())
                VX_SKIP_MISSING_PEER() << "cc or binutils missing";
        Built b;
        // The build ID is asked for explicitly because not every compiler set-up passes that
        // option to the linker by default, and the expected values below are read from it.
        std::string plain = b.build("libplain.so", PLAIN_LIBRARY, "-shared -fPIC -Wl,--build-id");
        std::string notes = b.build("libnotes.so", NOTES_LIBRARY, "-shared -fPIC -Wl,--build-id");
        std::string exe = b.build(
                "exe", "int main(void) { return 0; }\n",
                R"(-Wl,--build-id -Xlinker '--package-metadata={"type":"deb","name":"exe","architecture":"any"}')");
        // One check covers all three builds, as why keeps the failure of any of them.
        ASSERT_TRUE(b.why.empty()) << b.why;

        // A library without package note: its build ID under the name it was given.
        Result r = analyse(plain, "libplain.so");
        ASSERT_EQ(r.r, 0) << r.log;
        EXPECT_EQ(member_string(r.package.get(), "elfType"), "library");
        EXPECT_FALSE(member_string(r.package.get(), "elfArchitecture").empty());
        vx_json_variant *m = vx_json_variant_by_key(r.package.get(), "libplain.so");
        ASSERT_NE(m, nullptr) << json_text(r.package.get());
        EXPECT_EQ(json_text(m), "{\"buildId\":\"" + readelf_build_id(plain) + "\"}");
        // Keys and values count separately: elfType, elfArchitecture and the module's entry make 3
        // * 2 = 6.
        EXPECT_EQ(vx_json_variant_elements(r.package.get()), 6u); // three members
        // The architecture line is the entire text; with no package note there is no module line.
        EXPECT_EQ(r.text,
                  "ELF object binary architecture: " + member_string(r.package.get(), "elfArchitecture") + "\n");

        // Without a name given.
        r = analyse(plain, nullptr);
        ASSERT_EQ(r.r, 0) << r.log;
        EXPECT_NE(vx_json_variant_by_key(r.package.get(), "(unnamed)"), nullptr);

        // An executable (PT_INTERP) with a package note without version: the build ID ends its line.
        r = analyse(exe, "exe");
        ASSERT_EQ(r.r, 0) << r.log;
        EXPECT_EQ(member_string(r.package.get(), "elfType"), "executable");
        // With no version, the name is followed directly by a dot and the architecture, "exe.any",
        // with no dash between.
        EXPECT_EQ(vxtest::lines_of(r.text).front(), "Module exe from deb exe.any, build-id=" + readelf_build_id(exe));
        EXPECT_EQ(member_string(vx_json_variant_by_key(r.package.get(), "exe"), "buildId"), readelf_build_id(exe));

        // Both dlopen notes, their elements in order.
        r = analyse(notes, "libnotes.so");
        ASSERT_EQ(r.r, 0) << r.log;
        // The first note holds an array of one object and the second an array of two; they are
        // joined into one flat array of three, not nested per note.
        EXPECT_EQ(json_text(r.dlopen.get()), R"([{"feature":"one","soname":["libone.so.1"]},)"
                                             R"({"feature":"two","soname":["libtwo.so.2"]},{"feature":"three"}])");

        // Not ELF at all: the child's error comes back as it is.
        std::string junk = b.dir / "junk";
        write_file(junk, "not an ELF file\n");
        r = analyse(junk, nullptr);
        EXPECT_EQ(r.r, -EINVAL) << r.log;
        EXPECT_LOGGED(r.log, "Could not parse ELF file, gelf_getehdr() failed");
}

// The analysis in the calling process gives what the child gives: the same text, metadata and errors.
TEST(ElfUtil, InProcessAnalysisMatchesTheChild) {
        if (!have_tools())
                VX_SKIP_MISSING_PEER() << "cc or binutils missing";
        Built b;
        std::string notes = b.build("libnotes.so", NOTES_LIBRARY, "-shared -fPIC -Wl,--build-id");
        ASSERT_TRUE(b.why.empty()) << b.why;
        std::string junk = b.dir / "junk";
        write_file(junk, "not an ELF file\n");
        // The library covers the successful path with text, package and dlopen metadata; the junk
        // file covers the failing one, where the error codes have to agree.
        for (const std::string &path : {notes, junk}) {
                SCOPED_TRACE(path);
                Result child = analyse(path, "libnotes.so");
                OwnedFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                char *text = nullptr;
                OwnedJsonVariant package, dlopen;
                int r = 0;
                std::string log = capture_log([&] {
                        r = parse_elf_object_in_process(fd.get(), "libnotes.so", nullptr, &text, package.put(),
                                                        dlopen.put());
                });
                EXPECT_EQ(r, child.r) << log;
                // The result of analyse() holds an empty string when there was no text, so a null
                // pointer is mapped to the same before comparing. The text must not be freed until
                // this is done.
                EXPECT_EQ(text ? text : "", child.text);
                free(text);
                EXPECT_EQ(json_text(package.get()), json_text(child.package.get()));
                EXPECT_EQ(json_text(dlopen.get()), json_text(child.dlopen.get()));
        }
}

// A child that fails without saying why (its report refused) is -EIO, not a success or a made-up error.
TEST(ElfUtil, ChildFailingWithoutReport) {
        TempDir dir{"test-elf-util"};
        std::string junk = dir / "junk";
        write_file(junk, "not an ELF file\n");
        // An installed seccomp filter cannot be taken off again, so all this runs in a process of
        // its own and the other tests are unaffected.
        run_in_child([&] {
                // Both libraries are loaded before the descriptor numbers are worked out and the
                // filter is installed, so that loading them interferes with neither.
                ASSERT_GE(dlopen_dw(), 0);
                ASSERT_GE(dlopen_elf(), 0);
                OwnedFd fd{open(junk.c_str(), O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                // The error pipe is the first one made: the two lowest free descriptors.
                int probe[2];
                ASSERT_EQ(pipe2(probe, O_CLOEXEC), 0);
                int error_write_end = probe[1];
                // Closing both ends frees their numbers for the next pipe: if the probe got 5 and
                // 6, the error pipe gets 5 and 6 too, with 6 to write to. Nothing may open a
                // descriptor and keep it between here and the analysis.
                close(probe[0]);
                close(probe[1]);
                // The first argument of write() is the descriptor, so only writes to that number
                // fail with EPERM, and output to other descriptors still works.
                ASSERT_EQ(install_seccomp_faults(
                                  {{SYS_write, EPERM, 0, UINT64_MAX, static_cast<uint64_t>(error_write_end)}}),
                          0);
                OwnedJsonVariant v;
                // The same content gives -EINVAL in the Objects test, where the child's report
                // arrives; here the parent learns only that the child failed.
                EXPECT_EQ(parse_elf_object(fd.get(), nullptr, nullptr, false, nullptr, v.put(), nullptr), -EIO);
                // A failed analysis must leave the caller's output unset.
                EXPECT_EQ(v.get(), nullptr);
        });
}
