"""The script runner through the real binary: what a run logs and answers for
each outcome, which file runs and how, what a script inherits from the
service, and how runs end (background processes, overlap, no child left).

Every case reads the log from the "calling::: " entry of its own run to its
"done with script", so one service serves a whole table of cases.
"""

import json
import os
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

FAILED_ENTRY = b"failed to run script command\n"
DONE_ENTRY = b"done with script\n"
# Scripts that wait for the test give up after this long by themselves, so a
# failing test leaves nothing running for long. Longer than the harness's
# guard, so that waiting for it shows as a failure, never as a pass.
SCRIPT_GUARD_SECONDS = 3 * harness.GUARD_SECONDS


def make_site(workdir, name, script, mode=0o644):
    """<workdir>/<name>/run.sh holding `script` (None: no file); names may be
    any bytes. Returns the script path."""
    directory = os.path.join(harness.as_bytes(workdir), harness.as_bytes(name))
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, b"run.sh")
    if script is not None:
        with open(path, "wb") as f:
            f.write(harness.as_bytes(script))
        os.chmod(path, mode)
    return path


def children(pid):
    """The pids of a process's children, over all of its threads."""
    found = []
    task_dir = f"/proc/{pid}/task"
    for task in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return found


class Fifo:
    """A named pipe that the test holds open for reading and writing, so
    that a script's open of it never blocks and nothing written is lost."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        self._pending = b""

    def write(self, data):
        os.write(self.fd, data)

    def read_lines(self, count, what):
        deadline = time.monotonic() + harness.GUARD_SECONDS
        while self._pending.count(b"\n") < count:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(remaining, 0))
            if not ready:
                came = self._pending.count(b"\n")
                raise AssertionError(f"{what}: {came} of {count} lines came: {self._pending!r}")
            self._pending += os.read(self.fd, 4096)
        lines = self._pending.split(b"\n")
        self._pending = b"\n".join(lines[count:])
        return lines[:count]

    def close(self):
        os.close(self.fd)


class RunnerCase(unittest.TestCase):
    """Starts services in working directories of the test's own and reads
    each run's outcome off the log."""

    def start_service(self, umask=0o022, stdin=subprocess.DEVNULL, environment=None):
        workdir = os.path.realpath(tempfile.mkdtemp(prefix="site-runner-"))
        self.addCleanup(shutil.rmtree, workdir, ignore_errors=True)
        saved_umask = os.umask(umask)
        saved_environment = dict(os.environ)
        os.environ.update(environment or {})
        try:
            service = harness.Service(workdir=workdir, stdin=stdin)
        finally:
            os.umask(saved_umask)
            os.environ.clear()
            os.environ.update(saved_environment)
        self.addCleanup(service.stop)
        return service.wait_until_serving()

    def fifo(self, service, name):
        fifo = Fifo(os.path.join(service.workdir, name))
        self.addCleanup(fifo.close)
        return fifo

    def outcome(self, service, name, start, body):
        """The captured output that the run of site `name` logged after
        offset `start`, or None for a failed run; checks the calling entry
        and that the answer agrees with the outcome."""
        log = service.wait_for_log(DONE_ENTRY, start)[start:]
        script_path = os.path.join(service.workdir.encode(), harness.as_bytes(name), b"run.sh")
        _, calling, after = log.partition(harness.calling_entry(script_path))
        self.assertTrue(calling, f"no calling entry for {script_path!r} in {log!r}")
        if after == FAILED_ENTRY + DONE_ENTRY:
            self.assertEqual(body, harness.FAILURE_PAGE)
            return None
        prefix, suffix = b"script output ", b"\n" + DONE_ENTRY
        self.assertTrue(after.startswith(prefix) and after.endswith(suffix),
                        f"unexpected entries after calling: {after!r}")
        self.assertEqual(body, harness.SUCCESS_PAGE)
        return after[len(prefix):-len(suffix)]

    def run_site(self, service, name, **request_args):
        start = len(service.log())
        status, _, body = harness.split_reply(harness.request(name, **request_args))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        return self.outcome(service, name, start, body)


class OutcomeTest(RunnerCase):
    def test_status_zero_logs_the_whole_output_byte_for_byte(self):
        service = self.start_service()
        cases = [
            # The entry's own line feed follows the output's: an empty line.
            ("one line", "echo hello\n", b"hello\n"),
            # The entry is then "script output " with its trailing blank.
            ("no output", "true\n", b""),
            ("no final line feed", "printf 'a\\nb'\n", b"a\nb"),
            ("standard error only", "echo oops >&2\n", b"oops\n"),
            ("both streams in the order written",
             "echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo 5\n", b"1\n2\n3\n4\n5\n"),
            ("not UTF-8", "printf '\\377\\376 \\303\\050 \\355\\240\\200\\n'\n",
             b"\xff\xfe \xc3( \xed\xa0\x80\n"),
            ("control bytes and NUL", "printf 'a\\r\\n\\tb\\033[0m\\000c\\n'\n",
             b"a\r\n\tb\x1b[0m\x00c\n"),
            # Far more than one pipe buffer and one 4096-byte read.
            ("large", "seq 1 40000\n",
             b"".join(b"%d\n" % n for n in range(1, 40001))),
        ]
        for name, script, _ in cases:
            make_site(service.workdir, name, script, mode=0o755)
        for name, _, output in cases:
            with self.subTest(name):
                self.assertEqual(self.run_site(service, name), output)

    def test_any_failure_drops_the_output(self):
        service = self.start_service()
        make_site(service.workdir, "exits 3", "echo secret-exit; exit 3\n")
        make_site(service.workdir, "killed", "echo secret-kill; kill -9 $$\n")
        make_site(service.workdir, "no interpreter", "#!/nonexistent/interpreter\necho secret\n")
        make_site(service.workdir, "bash-only under sh", "#!/bin/sh\n[[ 1 ]] && echo secret-sh\n")
        make_site(service.workdir, "directory", None)
        os.mkdir(os.path.join(service.workdir, "directory", "run.sh"))
        make_site(service.workdir, "dangling link", None)
        os.symlink("missing.sh", os.path.join(service.workdir, "dangling link", "run.sh"))
        for name in ("exits 3", "killed", "no interpreter", "bash-only under sh", "directory",
                     "dangling link"):
            with self.subTest(name):
                self.assertIsNone(self.run_site(service, name))
        self.assertNotIn(b"secret", service.log())


class ScriptFileTest(RunnerCase):
    def test_execute_permission_is_added_as_the_umask_allows_and_stays(self):
        # "+x" names no class of users, so the umask withholds what it masks.
        for umask, mode_after in ((0o022, 0o755), (0o027, 0o754)):
            with self.subTest(umask=oct(umask)):
                service = self.start_service(umask=umask)
                path = make_site(service.workdir, "site", "echo ran\n", mode=0o644)
                self.assertEqual(self.run_site(service, "site"), b"ran\n")
                self.assertEqual(os.stat(path).st_mode & 0o7777, mode_after)
                service.stop()

    def test_the_first_line_chooses_the_interpreter(self):
        service = self.start_service()
        cases = [
            ("no #! line: bash", "# a comment, not an interpreter line\n"
             "[[ -n $BASH_VERSION ]] && echo bash\n", b"bash\n"),
            ("#! python",
             "#!/usr/bin/env python3\nimport sys\nprint('python', sys.version_info[0])\n",
             b"python 3\n"),
            ("#! sh", "#!/bin/sh\n[ -z \"$BASH_VERSION\" ] && echo not bash\n", b"not bash\n"),
        ]
        for name, script, _ in cases:
            make_site(service.workdir, name, script)
        for name, _, output in cases:
            with self.subTest(name):
                self.assertEqual(self.run_site(service, name), output)

    def test_a_link_runs_its_target_and_makes_it_executable(self):
        service = self.start_service()
        target = os.path.join(service.workdir, "target.sh")
        with open(target, "w") as f:
            f.write("echo target ran\n")
        os.chmod(target, 0o644)
        link = make_site(service.workdir, "linked", None)
        os.symlink("../target.sh", link)
        self.assertEqual(self.run_site(service, "linked"), b"target ran\n")
        self.assertEqual(os.stat(target).st_mode & 0o7777, 0o755)
        self.assertTrue(os.path.islink(link))

    def test_a_mode_that_cannot_change_stops_the_run(self):
        service = self.start_service()
        canary = os.path.join(service.workdir, "canary")
        # Executable already or not, chmod fails on an immutable file.
        for mode in (0o644, 0o755):
            with self.subTest(mode=oct(mode)):
                name = f"immutable {mode:o}"
                path = make_site(service.workdir, name, f"touch {shlex.quote(canary)}\n", mode)
                marked = subprocess.run(["chattr", "+i", path], capture_output=True)
                if marked.returncode != 0:
                    self.skipTest(f"chattr +i: {marked.stderr.decode().strip()}")
                self.addCleanup(subprocess.run, ["chattr", "-i", path], check=True)
                self.assertIsNone(self.run_site(service, name))
                self.assertFalse(os.path.lexists(canary))


class EnvironmentTest(RunnerCase):
    """A script runs with the service's descriptors 0 to 2, working
    directory, standard input, environment and signal state."""

    STDIN_TEXT = b"the service's own standard input\n"
    PROBE = {"SITE_RUNNER_PROBE": "probe: $HOME 'q' \"dq\" \\ `x`"}

    def setUp(self):
        stdin_path = os.path.join(tempfile.mkdtemp(prefix="site-runner-stdin-"), "stdin")
        self.addCleanup(shutil.rmtree, os.path.dirname(stdin_path))
        with open(stdin_path, "wb") as f:
            f.write(self.STDIN_TEXT)
        self.stdin_path = stdin_path
        stdin = open(stdin_path, "rb")
        self.addCleanup(stdin.close)
        self.service_environment = {**os.environ, **self.PROBE}
        self.service = self.start_service(stdin=stdin, environment=self.PROBE)

    def test_only_descriptors_0_to_2_reach_the_script(self):
        # The script's parent shell is inspected from a child, so that the
        # listing itself opens nothing in the process listed.
        inspect = (
            "import json, os\n"
            "def is_open(fd):\n"
            "    try:\n"
            "        os.fstat(fd)\n"
            "        return True\n"
            "    except OSError:\n"
            "        return False\n"
            "own = [fd for fd in range(1024) if is_open(fd)]\n"
            "shell = '/proc/%d/fd' % os.getppid()\n"
            "print(json.dumps({'own': own, 'own_out': os.readlink('/proc/self/fd/1'),\n"
            "    'shell': {fd: os.readlink(shell + '/' + fd) for fd in os.listdir(shell)}}))\n")
        path = make_site(self.service.workdir, "fds",
                         f"{shlex.quote(sys.executable)} -c {shlex.quote(inspect)}\necho end\n")
        # Other connections are open in the service meanwhile.
        idle = socket.create_connection(("127.0.0.1", 9000))
        self.addCleanup(idle.close)
        output = self.run_site(self.service, "fds")
        report = json.loads(output.removesuffix(b"end\n"))
        self.assertEqual(report["own"], [0, 1, 2])
        shell = report["shell"]
        # bash keeps the file it reads a script from at 255, close-on-exec;
        # that is why the program it started above does not have it.
        self.assertLessEqual(set(shell), {"0", "1", "2", "255"})
        self.assertEqual(shell.get("255", path.decode()), path.decode())
        self.assertEqual(shell["0"], self.stdin_path)
        self.assertTrue(shell["1"].startswith("pipe:"), shell)
        self.assertEqual(shell["2"], shell["1"])
        self.assertEqual(report["own_out"], shell["1"])

    def test_relative_paths_are_under_the_services_directory(self):
        workdir = self.service.workdir
        with open(os.path.join(workdir, "relative.txt"), "w") as f:
            f.write("service directory\n")
        make_site(workdir, "cwd", "pwd\ncat relative.txt\n")
        with open(os.path.join(workdir, "cwd", "relative.txt"), "w") as f:
            f.write("site directory\n")
        self.assertEqual(self.run_site(self.service, "cwd"),
                         workdir.encode() + b"\nservice directory\n")

    def test_standard_input_is_the_services_and_nothing_of_the_request_arrives(self):
        make_site(self.service.workdir, "stdin", 'cat\necho "$# arguments"\n')
        output = self.run_site(self.service, "stdin", method="POST", path="/a?b=c",
                               body=b"request body")
        self.assertEqual(output, self.STDIN_TEXT + b"0 arguments\n")

    def test_environment_is_the_services(self):
        make_site(self.service.workdir, "env",
                  f"{shlex.quote(sys.executable)} -c "
                  "'import json, os; print(json.dumps(dict(os.environ)))'\necho\n")
        seen = json.loads(self.run_site(self.service, "env"))
        # The shells on the way set these for themselves.
        shell_own = {"_", "SHLVL", "PWD", "OLDPWD"}
        expected = {k: v for k, v in self.service_environment.items() if k not in shell_own}
        self.assertEqual({k: v for k, v in seen.items() if k not in shell_own}, expected)

    def test_broken_pipe_is_a_write_error_not_a_signal(self):
        make_site(self.service.workdir, "sigpipe",
                  'yes | head -n 1\necho "yes ended with ${PIPESTATUS[0]}"\n')
        output = self.run_site(self.service, "sigpipe")
        # 141 would be death by SIGPIPE; 1 is yes giving up on a write error.
        # head's line is one write; yes's complaint on standard error comes in
        # several (its name, the text, the line feed), and head's line may
        # fall between any two of them. The complaint holds no "y\n" itself.
        self.assertIn(b"y\n", output)
        rest = output.replace(b"y\n", b"", 1)
        self.assertEqual(rest, b"yes: standard output: Broken pipe\nyes ended with 1\n", output)


def open_request(name):
    client = socket.create_connection(("127.0.0.1", 9000), timeout=harness.GUARD_SECONDS)
    client.sendall(b"GET / HTTP/1.1\r\nHost: " + harness.as_bytes(name) +
                   b"\r\nConnection: close\r\n\r\n")
    return client


def read_reply(client):
    reply = bytearray()
    while chunk := client.recv(65536):
        reply += chunk
    client.close()
    return bytes(reply)


class BackgroundTest(RunnerCase):
    def start_with_release(self, other):
        """A service, a fifo named `other`, and a fifo whose line lets the
        scripts' background processes go on. That line is written at the
        end in any case, before either fifo is closed, so that a background
        process never waits on a fifo nobody holds."""
        service = self.start_service()
        other_fifo = self.fifo(service, other)
        release = self.fifo(service, "release")
        self.addCleanup(release.write, b"go\n")
        return service, release, other_fifo

    def test_a_process_holding_the_output_holds_the_answer(self):
        service, release, started = self.start_with_release("started")
        make_site(service.workdir, "holder",
                  f"(exec 3<>{shlex.quote(release.path)}; read -t {SCRIPT_GUARD_SECONDS} line <&3;"
                  f" echo late) &\n"
                  f"echo $$ > {shlex.quote(started.path)}\n"
                  f"echo early\n")
        start = len(service.log())
        client = open_request("holder")
        self.addCleanup(client.close)
        (pid,) = started.read_lines(1, "script start")
        harness.wait_until_ended(int(pid))
        # The script has ended, its background child still holds the output.
        readable, _, _ = select.select([client], [], [], 0)
        self.assertEqual(readable, [], "answered before the output was closed")
        self.assertNotIn(b"script output", service.log()[start:])
        release.write(b"go\n")
        _, _, body = harness.split_reply(read_reply(client))
        self.assertEqual(self.outcome(service, "holder", start, body), b"early\nlate\n")

    def test_a_process_with_its_output_elsewhere_is_not_waited_for(self):
        service, release, finished = self.start_with_release("finished")
        make_site(service.workdir, "detached",
                  f"(exec 3<>{shlex.quote(release.path)}; read -t {SCRIPT_GUARD_SECONDS} line <&3;"
                  f" echo \"$line after the run\" > {shlex.quote(finished.path)})"
                  f" >/dev/null 2>&1 &\n"
                  f"echo early\n")
        self.assertEqual(self.run_site(service, "detached"), b"early\n")
        # The answer came while the process waited for this: it runs on.
        release.write(b"go\n")
        self.assertEqual(finished.read_lines(1, "background process"), [b"go after the run"])


class ConcurrencyTest(RunnerCase):
    RUNS = 4  # the server has at least four workers on any machine

    def request_in_thread(self, name, replies):
        def send():
            try:
                replies.append(harness.request(name))
            except Exception as error:  # reported by the joining test
                replies.append(error)
        thread = threading.Thread(target=send, daemon=True)
        thread.start()
        return thread

    def test_runs_of_one_site_overlap(self):
        service = self.start_service()
        arrived = self.fifo(service, "arrived")
        go = self.fifo(service, "go")
        self.addCleanup(go.write, b"g" * self.RUNS)
        # A barrier: no run can end before all of them have started. Each
        # takes one byte of the release, so concurrent reads cannot split one.
        make_site(service.workdir, "barrier",
                  f"echo $$ > {shlex.quote(arrived.path)}\n"
                  f"read -t {SCRIPT_GUARD_SECONDS} -N 1 token < {shlex.quote(go.path)}\n"
                  f"echo \"released $token\"\n")
        replies = []
        threads = [self.request_in_thread("barrier", replies) for _ in range(self.RUNS)]
        pids = arrived.read_lines(self.RUNS, "scripts running at once")
        self.assertEqual(len(set(pids)), self.RUNS)
        go.write(b"g" * self.RUNS)
        for thread in threads:
            thread.join(harness.GUARD_SECONDS)
        self.assertEqual(len(replies), self.RUNS)
        for reply in replies:
            self.assertIsInstance(reply, bytes)
            self.assertEqual(harness.split_reply(reply)[2], harness.SUCCESS_PAGE)
        seen = 0
        for _ in range(self.RUNS):
            seen = len(service.wait_for_log(b"script output released g\n\n", seen))

    def test_no_child_is_left_after_many_runs(self):
        service = self.start_service()
        arrived = self.fifo(service, "arrived")
        go = self.fifo(service, "go")
        self.addCleanup(go.write, b"go\n")
        make_site(service.workdir, "ok", "echo ok\n")
        make_site(service.workdir, "fails", "exit 3\n")
        make_site(service.workdir, "killed", "kill -9 $$\n")
        make_site(service.workdir, "waits",
                  f"echo $$ > {shlex.quote(arrived.path)}\n"
                  f"read -t {SCRIPT_GUARD_SECONDS} line < {shlex.quote(go.path)}\n")
        # The count is seen while a run is on, so it does show children.
        replies = []
        waiting = self.request_in_thread("waits", replies)
        arrived.read_lines(1, "waiting script")
        self.assertNotEqual(children(service.process.pid), [])
        go.write(b"go\n")
        waiting.join(harness.GUARD_SECONDS)

        for _ in range(10):
            for name in ("ok", "fails", "killed"):
                harness.request(name)
        threads = [self.request_in_thread(name, replies)
                   for name in ("ok", "fails", "killed", "ok") * 2]
        for thread in threads:
            thread.join(harness.GUARD_SECONDS)
        self.assertEqual(len(replies), 9)
        self.assertTrue(all(isinstance(reply, bytes) for reply in replies), replies)
        self.assertEqual(children(service.process.pid), [])


if __name__ == "__main__":
    harness.main()
