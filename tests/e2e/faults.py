"""Probes and clients for the fault and soak programs: the service's
descriptors, threads, children and memory read from /proc, and the one
figures line each test prints for scripts/reliability-report.

Counts scale down in sanitizer builds (SITE_FAULT_SCALE overrides), which
run the same paths many times slower.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SUCCESS = harness.SUCCESS_PAGE
FAILURE = harness.FAILURE_PAGE
SERVER_ERROR_PAGE = b"An unexpected error has occurred."
ERROR_STATUS = "HTTP/1.1 500 Internal Server Error"
QUEUE_LENGTH = 256
IDLE_SECONDS = 3


def _image(binary):
    try:
        with open(binary, "rb") as f:
            return f.read()
    except OSError:
        return b""


_IMAGE = _image(harness.BINARY)
THREAD_SANITIZED = b"__tsan_init" in _IMAGE
SANITIZED = THREAD_SANITIZED or b"__asan_init" in _IMAGE
del _IMAGE
SCALE = float(os.environ.get("SITE_FAULT_SCALE", "0.5" if SANITIZED else "1"))
# The sanitizers' allocators keep freed memory back (quarantine, shadow), so
# resident memory says nothing about leaks there.
MEMORY_FLATNESS_MEASURABLE = not SANITIZED


def scaled(count, minimum=1):
    return max(minimum, int(count * SCALE))


def workers():
    """The service's pool size: four per processor it may run on, which is
    the test's own affinity, since the service inherits it."""
    return 4 * len(os.sched_getaffinity(0))


def threads_at_rest():
    """The accepting thread, the pool, and ThreadSanitizer's own helper."""
    return 1 + workers() + THREAD_SANITIZED


def print_figures(test, **figures):
    """One line per test; scripts/reliability-report collects these."""
    print("FIGURES " + json.dumps({"test": test, "sanitized": SANITIZED, **figures}),
          flush=True)


def _listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A":
                    inodes.add(f"socket:[{fields[9]}]")
    return inodes


class Process:
    """What /proc shows of one process."""

    def __init__(self, pid):
        self.pid = pid

    def descriptors(self):
        found = {}
        directory = f"/proc/{self.pid}/fd"
        for fd in os.listdir(directory):
            try:
                found[int(fd)] = os.readlink(f"{directory}/{fd}")
            except FileNotFoundError:  # closed while listed
                pass
        return found

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def memory_kib(self):
        """(VmRSS, VmHWM) in KiB."""
        values = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "VmHWM"):
                    values[name] = int(value.split()[0])
        return values["VmRSS"], values["VmHWM"]

    def reset_peak(self):
        """Makes VmHWM start again from the present VmRSS."""
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def children(self):
        """{pid: state letter} of the process's children; Z is a zombie."""
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except (FileNotFoundError, ProcessLookupError):
                continue
            # The command name may hold blanks and parentheses; the fields
            # after the last ")" are plain.
            state, parent = stat[stat.rindex(")") + 2:].split()[:2]
            if int(parent) == self.pid:
                found[int(entry)] = state
        return found

    def limit_of_open_files(self):
        with open(f"/proc/{self.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        raise AssertionError("no open-file limit in /proc limits")

    def snapshot(self):
        rss, hwm = self.memory_kib()
        return {"fds": len(self.descriptors()), "threads": self.threads(),
                "rss_kib": rss, "hwm_kib": hwm}


class Probes:
    """What the fault tests watch of a running service: its standard error,
    drained (a full pipe would stall the worker that reports an error), and
    its process in /proc. Needs `process`, started with stderr=PIPE."""

    def _start_probes(self):
        self.proc = Process(self.process.pid)
        self._stderr = bytearray()
        self._drain = threading.Thread(target=self._drain_stderr, daemon=True)
        self._drain.start()

    def _drain_stderr(self):
        while chunk := os.read(self.process.stderr.fileno(), 65536):
            self._stderr += chunk

    def _stop_probes(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(harness.GUARD_SECONDS)
        self._drain.join(harness.GUARD_SECONDS)

    def stderr(self):
        return bytes(self._stderr)

    def at_rest(self, baseline=None):
        """Waits until the service holds no connection, only its listening
        sockets (and, given a baseline, exactly the baseline's descriptors),
        and has started its whole pool; returns its descriptors."""
        deadline = time.monotonic() + harness.GUARD_SECONDS
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"service ended with {self.process.returncode}: "
                                     f"{self.stderr()[-2000:]!r}")
            held = self.proc.descriptors()
            listeners = _listening_inodes()
            sockets = [t for t in held.values() if t.startswith("socket:")]
            pool_started = self.proc.threads() >= threads_at_rest()
            if baseline is None:
                if pool_started and sockets and all(t in listeners for t in sockets):
                    return held
            elif pool_started and held == baseline:
                return held
            if time.monotonic() > deadline:
                raise AssertionError(f"descriptors never came to rest: {held} "
                                     f"(baseline {baseline}, listening {listeners})")
            time.sleep(0.01)

    def assert_back_at_rest(self, case, before, quiet=True):
        """Asserts that the service is back where the snapshot `before` found
        it: exactly its baseline descriptors, as many threads, no child and,
        when `quiet`, nothing on standard error. Returns the snapshot after
        and the figures print_figures shows of the two."""
        after_descriptors = self.at_rest(self.baseline)
        after = self.proc.snapshot()
        figures = {"fds": [len(self.baseline), len(after_descriptors)],
                   "threads": [before["threads"], after["threads"]],
                   "rss_kib": [before["rss_kib"], after["rss_kib"]],
                   "hwm_kib": after["hwm_kib"]}
        # The figures go with a failure, as they would have been printed.
        case.assertEqual(after["threads"], before["threads"], figures)
        case.assertEqual(self.proc.children(), {}, figures)
        if quiet:
            case.assertEqual(self.stderr(), b"", figures)
        return after, figures


class Service(Probes, harness.Service):
    """The harness's service, its log on a terminal, with the probes."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._start_probes()

    def stop(self):
        self._stop_probes()
        super().stop()

    def wait_for_count(self, entry, count):
        """Waits until the log holds `entry` `count` times; more fails."""
        return wait_for_count(self.log, entry, count)


class ServiceWithOutput(Probes):
    """A service whose standard output is the given file, not a terminal
    that the test reads."""

    def __init__(self, stdout):
        self.workdir = tempfile.mkdtemp(prefix="site-fault-")
        self.process = subprocess.Popen(
            [harness.BINARY], cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=subprocess.PIPE, close_fds=True)
        self._start_probes()

    site = harness.Service.site
    wait_until_serving = harness.Service.wait_until_serving

    def stop(self):
        self._stop_probes()
        self.process.stderr.close()


def wait_for_count(text, needle, count):
    """Waits until text() holds `needle` `count` times; more fails."""
    deadline = time.monotonic() + harness.GUARD_SECONDS
    while (seen := text().count(needle)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    if seen != count:
        raise AssertionError(f"{needle!r} came {seen} times, not {count}")
    return seen


def answer_kind(reply):
    """Which of the service's answers `reply` is: "200", "handler 500" (the
    handler's own error answer), "server 500" (the facility's page for an
    error that left the handler), or the reply itself when none of them."""
    try:
        status, headers, body = harness.split_reply(reply)
    except (ValueError, AssertionError):
        return repr(reply)
    if status == "HTTP/1.1 200 OK":
        return "200"
    if (status, headers.get("content-length"), body) == (
            ERROR_STATUS, str(len(harness.ERROR_PAGE)), harness.ERROR_PAGE):
        return "handler 500"
    if (status, headers.get("content-type"), headers.get("transfer-encoding"), body) == (
            ERROR_STATUS, "text/html", "chunked", SERVER_ERROR_PAGE):
        return "server 500"
    return repr(reply)


def runs_of(kinds):
    """["200", "200", "x"] as "200 x2, x": a long sequence made readable."""
    runs = []
    for kind in kinds:
        if runs and runs[-1][0] == kind:
            runs[-1][1] += 1
        else:
            runs.append([kind, 1])
    return ", ".join(kind if count == 1 else f"{kind} x{count}" for kind, count in runs)


def start(case, service_type=None, **kwargs):
    """A service serving in a directory of its own, stopped at the end of
    the test; returns it with its descriptors at rest as `baseline`."""
    service = (service_type or Service)(**kwargs)
    case.addCleanup(shutil.rmtree, service.workdir, ignore_errors=True)
    case.addCleanup(service.stop)
    service.wait_until_serving()
    service.baseline = service.at_rest()
    return service


def connect(address="127.0.0.1", timeout=harness.GUARD_SECONDS):
    client = harness.Client(address)
    client.socket.settimeout(timeout)
    return client


def read_to_end(client):
    reply = bytearray()
    while chunk := client.socket.recv(65536):
        reply += chunk
    return bytes(reply)


def request_bytes(site, path="/", method="GET", body=b"", close=True, chunked=False):
    headers = ["Connection: close"] if close else []
    if chunked:
        headers.append("Transfer-Encoding: chunked")
        body = (b"%x\r\n" % len(body) + body + b"\r\n" if body else b"") + b"0\r\n\r\n"
    return harness.request_bytes(site, path, method, headers, body)


def wait_until_closed(sockets, guard, enough=None, sample=lambda: None):
    """Waits until the service has ended `enough` (default: all) of
    `sockets` (harness.Client), calling `sample` now and then meanwhile; returns {socket:
    bytes it sent before the end} of those it ended, and raises on a reset."""
    enough = len(sockets) if enough is None else enough
    received = {}
    open_ones = {s.socket.fileno(): s for s in sockets}
    deadline = time.monotonic() + guard
    pending = {}
    while len(received) < enough:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"{len(sockets) - len(received)} of {len(sockets)} "
                                 "connections still open")
        sample()
        poller = select.poll()
        for fd in open_ones:
            poller.register(fd, select.POLLIN)
        for fd, _ in poller.poll(min(remaining, 0.25) * 1000):
            chunk = open_ones[fd].socket.recv(65536)
            if chunk:
                pending[fd] = pending.get(fd, b"") + chunk
            else:
                received[open_ones.pop(fd)] = pending.pop(fd, b"")
    return received


def parallel(tasks, threads):
    """Runs the callables on `threads` threads; returns their results in
    order and re-raises the first failure."""
    results = [None] * len(tasks)
    errors = []
    lock = threading.Lock()
    position = iter(range(len(tasks)))

    def work():
        while True:
            with lock:
                index = next(position, None)
            if index is None or errors:
                return
            try:
                results[index] = tasks[index]()
            except BaseException as error:  # reported by the caller
                errors.append(error)
                return

    pool = [threading.Thread(target=work, daemon=True) for _ in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    if errors:
        raise errors[0]
    return results
