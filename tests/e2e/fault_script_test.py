"""Scripts that misbehave: killed by a signal, leaving background processes
with their output closed, writing 100 MiB, reading the service's standard
input at the same time. Each gets the outcome the runner promises, and the
service is healthy afterwards: a good request answered, its descriptors,
threads and children where they were, its resident memory back.
"""

import os
import re
import shlex
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import faults  # noqa: E402
import harness  # noqa: E402

CONCURRENT = 24  # on a small machine more than the pool: the rest wait their turn
BIG_OUTPUT = faults.scaled(100 << 20)
RETAINED_LIMIT_KIB = 10 * 1024


def run_all(names, threads=CONCURRENT):
    def one(name):
        return lambda: harness.split_reply(harness.request(name))
    return faults.parallel([one(name) for name in names], threads)


class MisbehavingScriptTest(unittest.TestCase):
    def assert_healthy(self, service, before, name, requests, injected, **extra):
        status, _, body = harness.split_reply(harness.request("unknown"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertTrue(body.endswith(b"The host: unknown is not configured.</html>"), body)
        after, figures = service.assert_back_at_rest(self, before)
        faults.print_figures(name, requests=requests + 1, faults=injected, **figures, **extra)
        return after

    def test_scripts_killed_by_a_signal_fail(self):
        service = faults.start(self)
        before = service.proc.snapshot()
        pid = service.process.pid
        killers = {"KILL": "kill -KILL $$\n", "SEGV": "kill -SEGV $$\n",
                   "TERM": "kill -TERM $$\n", "ABRT": "kill -ABRT $$\n",
                   # The shell the service started dies; the script lives on
                   # and writes into the output after that. (Never the
                   # service itself, should a shell ever exec the script.)
                   "shell killed": f"[ $PPID != {pid} ] && kill -KILL $PPID; echo after\n"}
        for name, script in killers.items():
            service.site(name, script)
        names = [name for name in killers for _ in range(CONCURRENT)]
        for name, (status, _, body) in zip(names, run_all(names)):
            with self.subTest(name):
                self.assertEqual((status, body), ("HTTP/1.1 200 OK", faults.FAILURE))
        service.wait_for_count(b"failed to run script command\n", len(names))
        self.assertNotIn(b"script output", service.log())
        self.assert_healthy(service, before, "scripts killed by signals", len(names),
                            len(names))

    def test_background_processes_with_closed_output_are_not_waited_for(self):
        service = faults.start(self)
        before = service.proc.snapshot()
        release = os.path.join(service.workdir, "release")
        pids = os.path.join(service.workdir, "pids")
        os.mkfifo(release)
        # The test holds the pipe open both ways, so no open of it blocks
        # and the processes end when they read their line, or give up.
        holder = os.open(release, os.O_RDWR | os.O_CLOEXEC)
        self.addCleanup(os.close, holder)
        self.addCleanup(os.write, holder, b"go\n" * CONCURRENT)
        guard = 3 * harness.GUARD_SECONDS
        service.site("background",
                     f"(exec >&- 2>&-; read -t {guard} line <> {shlex.quote(release)}) &\n"
                     # Recorded by the script itself, so it is there by the
                     # answer, however late the background process runs.
                     f"echo $! >> {shlex.quote(pids)}\n"
                     f"echo started\n")
        names = ["background"] * CONCURRENT
        for status, _, body in run_all(names):
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", faults.SUCCESS))
        with open(pids) as f:
            background = [int(pid) for pid in f.read().split()]
        self.assertEqual(len(background), CONCURRENT)
        # Every answer came while every one of them still ran.
        for pid in background:
            os.kill(pid, 0)
        os.write(holder, b"go\n" * CONCURRENT)
        for pid in background:
            harness.wait_until_ended(pid)
        self.assert_healthy(service, before, "background processes, output closed",
                            CONCURRENT, CONCURRENT)

    def test_a_hundred_mebibytes_of_output_are_logged_whole_and_not_kept(self):
        service = faults.start(self)
        data = os.urandom(BIG_OUTPUT)
        path = os.path.join(service.workdir, "big.data")
        with open(path, "wb") as f:
            f.write(data)
        service.site("big", f"cat {shlex.quote(path)}\n")
        before = service.proc.snapshot()
        start = len(service.log())
        # The answer comes once the output is in the log, which a loaded
        # machine may take long to carry through the terminal.
        with faults.connect(timeout=10 * harness.GUARD_SECONDS) as client:
            client.send(faults.request_bytes("big"))
            status, _, body = harness.split_reply(faults.read_to_end(client))
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", faults.SUCCESS))
        log = service.wait_for_log(b"done with script\n", start + BIG_OUTPUT)
        at = log.index(b"script output ", start) + len(b"script output ")
        self.assertTrue(log[at:at + BIG_OUTPUT] == data, "the logged output differs")
        self.assertEqual(log[at + BIG_OUTPUT:], b"\ndone with script\n")
        del log, data
        after = self.assert_healthy(service, before, f"{BIG_OUTPUT >> 20} MiB of output", 1, 1,
                                    output_bytes=BIG_OUTPUT)
        if faults.MEMORY_FLATNESS_MEASURABLE:
            # The service holds nothing beyond the request it serves.
            self.assertLess(after["rss_kib"] - before["rss_kib"], RETAINED_LIMIT_KIB,
                            "memory of the output kept after the request")

    def test_concurrent_scripts_share_the_services_standard_input(self):
        reading, writing = os.pipe2(os.O_CLOEXEC)
        self.addCleanup(os.close, writing)
        with os.fdopen(reading, "rb", buffering=0) as stdin:
            service = faults.start(self, stdin=stdin)
        before = service.proc.snapshot()
        # One byte each: a read of one byte from a pipe is never split
        # between two readers.
        tokens = b"abcdefghijklmnopqrstuvwxyz0123456789"[:CONCURRENT]
        service.site("stdin", f"read -r -N 1 -t {3 * harness.GUARD_SECONDS} token\n"
                              "echo \"token $token\"\n")
        os.write(writing, tokens)
        for status, _, body in run_all(["stdin"] * len(tokens)):
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", faults.SUCCESS))
        service.wait_for_count(b"script output token ", len(tokens))
        seen = re.findall(rb"script output token (.)\n", service.log(), re.DOTALL)
        self.assertEqual(b"".join(sorted(seen)), tokens)
        self.assert_healthy(service, before, "standard input shared", len(tokens), 0)


if __name__ == "__main__":
    harness.main()
