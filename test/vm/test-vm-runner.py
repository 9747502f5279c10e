#!/usr/bin/env python3
"""Tests of vm-runner.py: its reading of the result port, and real boots that must fail in the intended way.

  test-vm-runner.py --arch A --cache DIR [--program-timeout S] --out DIR \
                    --program guest=P --program cgroup=P --program pid1=P -- CASE
"""

import argparse
import base64
import contextlib
import hashlib
import importlib.util
import io
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("vm_runner", os.path.join(HERE, "vm-runner.py"))
runner = importlib.util.module_from_spec(spec)
spec.loader.exec_module(runner)

OPTS = None


def result_frames(name, status, output, timed_out=0):
    payload = base64.encodebytes(output).decode()
    return (f"VXVM1 START {name}\n"
            f"VXVM1 RESULT {name} {status} {timed_out} {len(output)} {hashlib.sha256(output).hexdigest()}\n"
            f"{payload}VXVM1 END {name}\n")


class Transcript(unittest.TestCase):
    def test_results_come_back_with_their_output(self):
        out = b"line one\nVXVM1 DONE\n\xff binary\n" * 40
        data = ("VXVM1 BOOT 6.1.0\nVXVM1 NOTE cgroup controller misc could not be enabled\n" +
                result_frames("a", 0, out) + result_frames("b", 1, b"") + "VXVM1 DONE\n").encode()
        t = runner.parse_transcript(data)
        self.assertEqual(t.errors, [])
        self.assertEqual((t.booted, t.done), ("6.1.0", True))
        self.assertEqual(t.notes, ["cgroup controller misc could not be enabled"])
        self.assertEqual(t.results, {"a": (0, False, out), "b": (1, False, b"")})

    def test_damaged_frames_are_errors_not_results(self):
        good = result_frames("a", 0, b"hello\n")
        cases = {
            "output cut short": good.rsplit("VXVM1 END", 1)[0],
            "checksum differs": good.replace("aGVsbG8K", "aGVsbG9K"),
            "not base64": good.replace("aGVsbG8K", "aGVs*G8K"),
            "frame inside a result": good.replace("aGVsbG8K", "aGVsbG8K\nVXVM1 DONE"),
            "stray text": "hello\n" + good,
        }
        for what, text in cases.items():
            with self.subTest(what):
                t = runner.parse_transcript(("VXVM1 BOOT 6.1.0\n" + text).encode())
                self.assertNotEqual(t.errors, [])
                if what != "stray text":
                    self.assertNotIn("a", t.results)
                    self.assertEqual(t.damaged, {"a"})

    def test_missing_results_fail_every_program_and_the_boot(self):
        t = runner.parse_transcript(("VXVM1 BOOT 6.1.0\n" + result_frames("a", 0, b"") + "VXVM1 START b\n").encode())
        console = "[    2.1] Kernel panic - not syncing: Out of memory\n"
        results, why = runner.judge(["a", "b", "c"], t, console, "exited", 60, False)
        self.assertTrue(results["a"].passed)
        self.assertEqual(results["b"].summary, "did not finish: the guest kernel panicked "
                         "([    2.1] Kernel panic - not syncing: Out of memory)")
        self.assertTrue(results["c"].summary.startswith("was not run: "))
        self.assertFalse(results["b"].passed or results["c"].passed)
        self.assertIn("panicked", why)

        # A damaged result fails its program and the boot.
        t = runner.parse_transcript(("VXVM1 BOOT 6.1.0\n" + result_frames("a", 0, b"hello\n").replace("aGVsbG8K", "aGVsbG9K")
                                     + "VXVM1 DONE\n").encode())
        results, why = runner.judge(["a"], t, "", "exited", 60, False)
        self.assertFalse(results["a"].passed)
        self.assertEqual(results["a"].summary, "its result came back damaged: " + why)
        self.assertIn("does not match its length and checksum", why)

        # A clean power-off that skipped the end still fails the boot.
        t = runner.parse_transcript(("VXVM1 BOOT 6.1.0\n" + result_frames("a", 0, b"")).encode())
        results, why = runner.judge(["a"], t, "", "exited", 60, False)
        self.assertTrue(results["a"].passed)
        self.assertEqual(why, "the guest powered off before it reported every program")

    def test_expected_console_tells_how_the_guest_ended(self):
        t = runner.parse_transcript(("VXVM1 BOOT 6.1.0\n" + result_frames("a", 0, b"") + "VXVM1 DONE\n").encode())
        console = "[    3.0] reboot: Restarting system with command 'x'\n"
        results, why = runner.judge(["a"], t, console, "exited", 60, True, ["Restarting system with command 'x'"])
        self.assertIsNone(why)
        results, why = runner.judge(["a"], t, "[    3.0] reboot: Power down\n", "exited", 60, True,
                                    ["Restarting system"])
        self.assertTrue(results["a"].passed)
        self.assertEqual(why, "the guest ended without 'Restarting system' on its console")
        # A boot that failed otherwise says so first.
        results, why = runner.judge(["a"], t, "", "timeout", 60, True, ["Restarting system"])
        self.assertEqual(why, "the guest did not finish in time")

    def test_skipped_cases_come_from_the_summary(self):
        summary = ("[ RUN      ] A.One\n[  SKIPPED ] A.One (0 ms)\n[==========] 3 tests from 1 test suite ran.\n"
                   "[  PASSED  ] 1 test.\n[  SKIPPED ] 2 tests, listed below:\n[  SKIPPED ] A.One\n"
                   "[  SKIPPED ] A.Two\n\n 1 FAILED TEST\n")
        self.assertEqual(runner.skipped_cases(summary), ["A.One", "A.Two"])
        # A case's own skip line, without the summary (a program that handed PID 1 on), lists nothing.
        self.assertEqual(runner.skipped_cases("[  SKIPPED ] A.One (0 ms)\n"), [])
        t = runner.parse_transcript(("VXVM1 BOOT 6.1.0\n" + result_frames("a", 0, summary.encode()) +
                                     result_frames("b", 0, b"[  PASSED  ] 1 test.\n") + "VXVM1 DONE\n").encode())
        results, why = runner.judge(["a", "b"], t, "", "exited", 60, False)
        self.assertIsNone(why)
        self.assertEqual((results["a"].passed, results["a"].skipped), (True, ["A.One", "A.Two"]))
        self.assertEqual(results["b"].skipped, [])

    def test_a_report_tells_skips_from_passes_and_failures(self):
        with tempfile.TemporaryDirectory() as out:
            for name, passed, skipped in (("ok", True, []), ("skips", True, ["A.One"]), ("bad", False, ["A.One"])):
                with open(os.path.join(out, name + ".json"), "w") as f:
                    f.write(runner.Result(name, passed, "passed" if passed else "failed: exit status 1",
                                          skipped=skipped).to_json())
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                statuses = [runner.report(out, n) for n in ("ok", "skips", "bad", "missing")]
            self.assertEqual(statuses, [0, runner.SKIPPED_STATUS, 1, 1])
            self.assertIn("vm: skips: passed; skipped: A.One\n", printed.getvalue())
            self.assertIn("vm: bad: failed: exit status 1\n", printed.getvalue())

    def test_statuses(self):
        self.assertEqual(runner.describe_status(0, False, 60), "passed")
        self.assertEqual(runner.describe_status(1, False, 60), "failed: exit status 1")
        self.assertEqual(runner.describe_status(134, False, 60), "killed by signal 6 (SIGABRT)")
        self.assertEqual(runner.describe_status(137, True, 60), "timed out after 60 s and was killed")


class FirmwareWatch(unittest.TestCase):
    """run_qemu's watch on the kernel's first words and on a program that never gets its result, with a shell
    in place of qemu ($1 is the console, $2 the result port)."""

    def watch(self, script, kernel_within=None, frozen_after=None, timeout=20):
        os.makedirs(OPTS.out, exist_ok=True)
        log, port = os.path.join(OPTS.out, "watch-console.log"), os.path.join(OPTS.out, "watch-port")
        for f in (log, port):
            open(f, "wb").close()
        t0 = time.monotonic()
        ended = runner.run_qemu(["sh", "-c", script, "sh", log, port], timeout, None, log, kernel_within, port,
                                frozen_after)
        return ended, time.monotonic() - t0

    def test_silent_kernel_is_stopped_at_the_firmware_limit(self):
        ended, elapsed = self.watch("printf 'firmware\\n' > \"$1\"; sleep 30", kernel_within=1)
        self.assertEqual(ended, "silent")
        self.assertLess(elapsed, 10)

    def test_kernel_that_spoke_runs_on_to_its_end(self):
        ended, _ = self.watch("printf 'Linux version 6.1\\n' > \"$1\"; sleep 2", kernel_within=0.5)
        self.assertEqual(ended, "exited")

    def test_overall_limit_still_holds(self):
        ended, _ = self.watch("printf 'Linux version 6.1\\n' > \"$1\"; sleep 30", kernel_within=0.5, timeout=2)
        self.assertEqual(ended, "timeout")

    def test_program_without_result_is_a_frozen_guest(self):
        started = "printf 'Linux version 6.1\\n' > \"$1\"; printf 'VXVM1 BOOT 6.1\\nVXVM1 START a\\n' > \"$2\"; "
        ended, elapsed = self.watch(started + "sleep 30", kernel_within=0.5, frozen_after=1)
        self.assertEqual(ended, "frozen")
        self.assertLess(elapsed, 10)
        # A result in time is no freeze.
        ended, _ = self.watch(started + "sleep 0.5; printf 'VXVM1 RESULT a 0 0 0 x\\n' >> \"$2\"; sleep 2",
                              kernel_within=0.5, frozen_after=1)
        self.assertEqual(ended, "exited")


class Accelerator(unittest.TestCase):
    """The choice between KVM and emulation, with the probe played by the test; and the probe's own judgement of
    a real boot of the guest's kernel, under emulation."""

    def setUp(self):
        self.arch = runner.ARCHES[OPTS.arch]
        self.kernel = runner.find_kernel(OPTS.cache, self.arch)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def choose(self, env, why):
        """accelerator() under VX_VM_ACCEL=env (None: unset) with a probe answering why; and the probes made."""
        probes = []
        environ = {k: v for k, v in os.environ.items() if k != "VX_VM_ACCEL"}
        if env is not None:
            environ["VX_VM_ACCEL"] = env
        with mock.patch.dict(os.environ, environ, clear=True), \
                mock.patch.object(runner, "kvm_unusable", lambda *a: probes.append(a) or why):
            return runner.accelerator(self.arch, self.kernel, self.dir.name), probes

    def test_kvm_exactly_when_usable_unless_forced(self):
        cases = [  # VX_VM_ACCEL, the probe's answer, the choice (None: refused), whether it probed
            (None, None, ("kvm", "usable"), True),
            (None, "no probe", ("tcg", "KVM is unusable: no probe"), True),
            ("tcg", None, ("tcg", "VX_VM_ACCEL=tcg"), False),
            ("kvm", None, ("kvm", "VX_VM_ACCEL=kvm"), True),
            ("kvm", "no probe", None, True),
            ("hvf", None, None, False),
        ]
        for env, why, want, probed in cases:
            with self.subTest(env=env, why=why):
                if want is None:
                    with self.assertRaises(runner.RunnerError) as e:
                        self.choose(env, why)
                    self.assertIn(why or env, str(e.exception))
                    continue
                choice, probes = self.choose(env, why)
                self.assertEqual(choice, want)
                self.assertEqual(bool(probes), probed)

    def test_the_probe_is_made_once_for_the_boots_of_a_run(self):
        cache = os.path.join(self.dir.name, "kvm-probe.json")
        calls = []
        with mock.patch.object(runner, "kvm_unusable", lambda *a: calls.append(a) or "silent"):
            for _ in range(3):
                self.assertEqual(runner.cached_kvm_unusable(self.arch, self.kernel, self.dir.name, cache), "silent")
            self.assertEqual(len(calls), 1)
            # An answer for another kernel, qemu or boot of the host is probed again.
            with open(cache) as f:
                known = json.load(f)
            known["key"][0] = "another boot"
            with open(cache, "w") as f:
                json.dump(known, f)
            runner.cached_kvm_unusable(self.arch, self.kernel, self.dir.name, cache)
            self.assertEqual(len(calls), 2)

    def test_a_foreign_guest_never_gets_kvm(self):
        foreign = runner.ARCHES["aarch64" if os.uname().machine == "x86_64" else "x86_64"]
        self.assertEqual(runner.kvm_unusable(foreign, self.kernel, self.dir.name),
                         "the guest's architecture is not the host's")

    def boot(self, name, script=None, accel="tcg"):
        """A probe boot: the guest's kernel under accel, or a shell script playing one ($1 its console)."""
        console = os.path.join(self.dir.name, f"{name}-console.log")
        if script is None:
            return runner.probe_boot_command(self.arch, self.kernel, accel, console), console
        return ["sh", "-c", script, "sh", console], console

    def test_kvm_is_used_only_when_its_probe_boot_ends_first(self):
        # The real kernel's end is what the probe must see; the other boots are played, each its own file.
        kernel = self.boot("kernel")
        never = "echo SeaBIOS > \"$1\"; sleep 100"
        ends = "sleep 1; echo 'Kernel panic - not syncing' > \"$1\""
        cases = [  # the boot in KVM's place, the emulated one, what the reason says (None: KVM is used)
            (kernel, self.boot("slow", "sleep 100"), None),
            (self.boot("silent", never), self.boot("ends", ends), "slower than emulation"),
            (self.boot("speaking", "echo 'Linux version 6' > \"$1\"; sleep 100"), self.boot("ends 2", ends),
             "under KVM had not by then"),
            (self.boot("failing", "echo 'no KVM here' >&2; exit 1"), self.boot("slow 2", "sleep 100"),
             "status 1: no KVM here"),
            (self.boot("frozen", never), self.boot("frozen too", never), "did not run to its end within 3 s"),
        ]
        for kvm, emulated, want in cases:
            with self.subTest(kvm=kvm[1], emulated=emulated[1]):
                why = runner.race_probe_boots(kvm, emulated, limit=3 if "frozen" in kvm[1] else 120)
                if want is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(want, why)
        with open(kernel[1], "rb") as f:
            self.assertIn(b"Kernel panic", f.read())


class SysrootLibraries(unittest.TestCase):
    """The collection of a program's libraries from a system root, which cannot run the program: on this host's
    own root it must find what the host's loader maps."""

    def test_a_build_program_finds_what_ldd_finds(self):
        program = OPTS.program["pid1"]  # linked against the build's libraries, through its RUNPATH
        found = runner.sysroot_libraries(program, "", runner.sysroot_library_dirs(os.uname().machine))
        for host, guest in found:
            self.assertEqual(host, guest)  # an empty system root: the guest's paths are the host's
        self.assertEqual({os.path.realpath(g) for _, g in found},
                         {os.path.realpath(f) for f in runner.shared_libraries(program)})

    def test_a_library_the_root_lacks_is_an_error(self):
        with tempfile.TemporaryDirectory() as empty:
            with self.assertRaisesRegex(runner.RunnerError, "shared library"):
                runner.sysroot_libraries(OPTS.program["pid1"], empty, ["/lib", "/usr/lib"])


class InstalledRoot(unittest.TestCase):
    """An installed tree goes into the guest at its own paths, its programs finding its own libraries there: the
    guest must boot what was installed, never the build's or the tree's host paths."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "root")
        self.libdir = f"/usr/lib/{os.uname().machine}-linux-gnu"
        lib, prog = self.root + self.libdir, self.root + "/usr/lib/vexmora"
        for d in (lib, prog, self.root + "/etc/vexmora/system"):
            os.makedirs(d)
        src = os.path.join(self.tmp.name, "src")
        os.makedirs(src)
        with open(os.path.join(src, "lib.c"), "w") as f:
            f.write("int vx_root_answer(void) { return 42; }\n")
        with open(os.path.join(src, "main.c"), "w") as f:
            f.write("int vx_root_answer(void);\nint main(void) { return vx_root_answer() != 42; }\n")
        subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libvxroot.so.1", "-o", lib + "/libvxroot.so.1",
                        os.path.join(src, "lib.c")], check=True)
        os.symlink("libvxroot.so.1", lib + "/libvxroot.so")
        subprocess.run(["cc", "-o", prog + "/vx-root-prog", os.path.join(src, "main.c"), "-L" + lib, "-lvxroot"],
                       check=True)

    def tearDown(self):
        self.tmp.cleanup()

    def test_tree_lands_at_its_paths_with_its_own_libraries(self):
        cpio = runner.Cpio()
        runner.add_root(cpio, self.root)
        lib = self.libdir.strip("/") + "/libvxroot.so.1"
        with open(self.root + "/" + lib, "rb") as f:
            self.assertEqual(cpio.entries[lib][1], f.read())
        self.assertEqual(cpio.entries[self.libdir.strip("/") + "/libvxroot.so"][1], b"libvxroot.so.1")
        self.assertTrue(cpio.entries["usr/lib/vexmora/vx-root-prog"][0] & 0o100)
        self.assertTrue(stat.S_ISDIR(cpio.entries["etc/vexmora/system"][0]))
        # The C library came from the host; nothing kept the tree's own host path.
        libc = [p for p in runner.shared_libraries("/bin/true") if "libc.so" in p][0]
        self.assertIn(os.path.realpath(libc).strip("/"), cpio.entries)
        self.assertFalse([p for p in cpio.entries if self.tmp.name.strip("/") in p])

    def test_sysroot_search_takes_the_tree_first(self):
        found = runner.sysroot_libraries(self.root + "/usr/lib/vexmora/vx-root-prog", "",
                                         runner.sysroot_library_dirs(os.uname().machine), self.root)
        self.assertIn((self.root + self.libdir + "/libvxroot.so.1", self.libdir + "/libvxroot.so.1"), found)

    def test_missing_tree_is_an_error(self):
        with self.assertRaisesRegex(runner.RunnerError, "is it installed"):
            runner.add_root(runner.Cpio(), os.path.join(self.tmp.name, "absent"))

    def test_extracted_tree_is_the_archive_and_stays_below_its_directory(self):
        # What a disk image is made from (vm-root.py): the archive's entries as files, links and directories.
        cpio = runner.Cpio()
        runner.add_root(cpio, self.root)
        where = os.path.join(self.tmp.name, "extracted")
        os.makedirs(where)
        cpio.extract(where)
        prog = "/usr/lib/vexmora/vx-root-prog"
        with open(self.root + prog, "rb") as a, open(where + prog, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.stat(where + prog).st_mode & 0o100)
        self.assertEqual(os.readlink(where + self.libdir + "/libvxroot.so"), "libvxroot.so.1")
        # An entry below a link that leads out of the tree would be written on the host: refused.
        outside = os.path.join(self.tmp.name, "outside")
        os.makedirs(outside)
        bad = runner.Cpio()
        bad.add_symlink("escape", outside)
        bad.entries["escape/file"] = (stat.S_IFREG | 0o644, b"x", 0)
        other = os.path.join(self.tmp.name, "other")
        os.makedirs(other)
        with self.assertRaisesRegex(runner.RunnerError, "below a link out of the tree"):
            bad.extract(other)
        self.assertEqual(os.listdir(outside), [])


class Boot(unittest.TestCase):
    """Boots the guest through the runner's command line, as CTest does."""

    def run_runner(self, *args, programs, pid1=False):
        out = OPTS.out
        argv = ["run", "--arch", OPTS.arch, "--cache", OPTS.cache, "--out", out,
                "--program-timeout", OPTS.program_timeout, *args]
        if OPTS.accel_cache:
            argv += ["--accel-cache", OPTS.accel_cache]
        if pid1:
            argv.append("--pid1")
        t0 = time.monotonic()
        status = runner.main(argv + [OPTS.program[p] for p in programs])
        elapsed = time.monotonic() - t0
        results = {}
        for p in programs:
            with open(os.path.join(out, os.path.basename(OPTS.program[p]) + ".json")) as f:
                results[p] = json.load(f)
        return status, results, elapsed


class FailureSurfaces(Boot):
    def test_failure_in_the_guest_fails_its_program_only(self):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            status, r, _ = self.run_runner("--env", "VX_VM_DELIBERATE=fail", programs=["guest", "cgroup"])
        sys.stdout.write(printed.getvalue())
        self.assertEqual(status, 1)
        # CTest runs this boot under VX_VM_ACCEL=tcg, so that emulation stays tested where KVM is usable.
        if os.environ.get("VX_VM_ACCEL") == "tcg":
            self.assertRegex(printed.getvalue(), r"vm: booted \S+ \(\S+, tcg: VX_VM_ACCEL=tcg\) in ")
        self.assertFalse(r["guest"]["passed"])
        self.assertEqual(r["guest"]["exit_status"], 1)
        self.assertIn("[  FAILED  ] VmGuest.DeliberateFailureWhenAsked", r["guest"]["output"])
        # The imitated frames are plain output of a failed program.
        self.assertIn("VXVM1 RESULT test-vm-guest 0 0 0", r["guest"]["output"])
        self.assertTrue(r["cgroup"]["passed"], r["cgroup"]["output"])


class GuestTimeLimit(Boot):
    def test_hung_program_is_killed_and_the_next_one_runs(self):
        status, r, _ = self.run_runner("--env", "VX_VM_DELIBERATE=hang", "--program-timeout", "5",
                                       programs=["guest", "cgroup"])
        self.assertEqual(status, 1)
        self.assertTrue(r["guest"]["timed_out"])
        self.assertEqual(r["guest"]["summary"], "timed out after 5 s and was killed")
        self.assertIn("[ RUN      ] VmGuest.DeliberateFailureWhenAsked", r["guest"]["output"])
        self.assertTrue(r["cgroup"]["passed"], r["cgroup"]["output"])


class HostTimeLimit(Boot):
    def test_boot_that_outlives_its_limit_is_stopped(self):
        status, r, elapsed = self.run_runner("--timeout", "2", programs=["guest"])
        self.assertEqual(status, 1)
        self.assertLess(elapsed, 30)
        self.assertEqual(r["guest"]["summary"][:13], "was not run: ")
        self.assertIn("the guest did not finish in time", r["guest"]["summary"])


class Pid1Crash(Boot):
    def test_pid1_that_ends_is_reported_with_the_kernel_panic(self):
        status, r, _ = self.run_runner("--env", "VX_VM_DELIBERATE=crash", programs=["pid1"], pid1=True)
        self.assertEqual(status, 1)
        self.assertFalse(r["pid1"]["passed"])
        self.assertRegex(r["pid1"]["summary"],
                         r"^died as PID 1: .*Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000300")
        # The tests that ran before it are in the output.
        self.assertIn("[       OK ] Pid1.ReapsAnOrphan", r["pid1"]["output"])


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--arch", default=os.uname().machine)
    p.add_argument("--cache", default="/var/cache/vexmora-vm")
    p.add_argument("--out", default=None)
    p.add_argument("--program-timeout", default="60")
    p.add_argument("--accel-cache", default=None)
    p.add_argument("--program", action="append", default=[], metavar="ROLE=PATH")
    p.add_argument("cases", nargs="*")
    OPTS = p.parse_args()
    OPTS.program = dict(kv.split("=", 1) for kv in OPTS.program)
    unittest.main(argv=[sys.argv[0], "-v", *OPTS.cases])
