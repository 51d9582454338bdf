"""Drives the real service binary for end-to-end tests.

Each test program runs inside a network namespace of its own (CTest starts
it under `unshare -n`), so the service can bind port 9000 while other test
programs do the same in parallel. The service's standard output is a
pseudo-terminal with output processing off: the log arrives line by line, as
on an operator's terminal, and byte for byte.
"""

import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

GUARD_SECONDS = 20  # a failure guard only; nothing waits this long when it works

# Absolute, since each service starts in a working directory of its own.
BINARY = os.path.abspath(os.environ["SITE_BINARY"]) if os.environ.get("SITE_BINARY") else ""


def bring_loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Service:
    """One running service in a fresh working directory."""

    def __init__(self, args=(), workdir=None, stdin=subprocess.DEVNULL, argv0=None):
        """`args` may hold bytes; `argv0` stands in place of the program
        path in the argument vector (the binary is started all the same)."""
        self.workdir = workdir or tempfile.mkdtemp(prefix="site-e2e-")
        master, slave = os.openpty()
        tty.setraw(slave)  # no CR inserted before LF, no echo
        self.master = master
        self._log = bytearray()
        self._log_lock = threading.Condition()
        self.process = subprocess.Popen(
            [argv0 if argv0 is not None else BINARY, *args], executable=BINARY,
            cwd=self.workdir, stdin=stdin, stdout=slave, stderr=subprocess.PIPE, close_fds=True)
        os.close(slave)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            with self._log_lock:
                if not chunk:
                    self._log_closed = True
                    self._log_lock.notify_all()
                    return
                self._log += chunk
                self._log_lock.notify_all()

    def log(self):
        with self._log_lock:
            return bytes(self._log)

    def wait_for_log(self, needle, start=0):
        """Waits until `needle` (bytes) appears in the log after `start`;
        returns the log up to and including it."""
        return self.wait_for_any((needle,), start)[1]

    def wait_for_any(self, needles, start=0):
        """Waits until one of `needles` appears in the log after `start`;
        returns (the one that appears first, the log up to and including it)."""
        deadline = time.monotonic() + GUARD_SECONDS
        with self._log_lock:
            while True:
                found = [(at, needle) for needle in needles
                         if (at := self._log.find(needle, start)) >= 0]
                if found:
                    at, needle = min(found)
                    return needle, bytes(self._log[:at + len(needle)])
                remaining = deadline - time.monotonic()
                if remaining <= 0 or getattr(self, "_log_closed", False):
                    raise AssertionError(
                        f"log never showed any of {needles!r}; log so far:\n{bytes(self._log)!r}")
                self._log_lock.wait(remaining)

    def wait_for_end(self):
        """Waits for the process to end by itself and for the rest of its log;
        returns (exit status, all of standard error)."""
        status = self.process.wait(GUARD_SECONDS)
        self._reader.join(GUARD_SECONDS)
        return status, self.process.stderr.read()

    def wait_until_serving(self):
        """Waits until port 9000 accepts on both loopback addresses."""
        deadline = time.monotonic() + GUARD_SECONDS
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            while True:
                if self.process.poll() is not None:
                    raise AssertionError(
                        f"service ended with {self.process.returncode}: "
                        f"{self.process.stderr.read()!r}")
                try:
                    with socket.socket(family, socket.SOCK_STREAM) as probe:
                        probe.connect((address, 9000))
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.01)
        return self

    def stop(self):
        """Ends the service; once stopped, a further call does nothing."""
        if getattr(self, "_stopped", False):
            return
        self._stopped = True
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(GUARD_SECONDS)
        self.process.stderr.close()
        self._reader.join(GUARD_SECONDS)
        os.close(self.master)

    def site(self, name, script):
        """Creates <workdir>/<name>/run.sh holding `script`."""
        directory = os.path.join(self.workdir, name)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "run.sh")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        return path


def wait_until_ended(pid):
    """Waits until process `pid` (not necessarily a child) has ended."""
    try:
        process = os.pidfd_open(pid)
    except ProcessLookupError:
        return  # ended and reaped already
    try:
        ready, _, _ = select.select([process], [], [], GUARD_SECONDS)
        if not ready:
            raise AssertionError(f"process {pid} did not end")
    finally:
        os.close(process)


def request(host=None, path="/", method="GET", headers=(), body=b"", address="127.0.0.1",
            version="HTTP/1.1", extra=b""):
    """Sends one request on a new connection, with Connection: close unless
    headers say otherwise, and returns the whole reply (bytes, to EOF)."""
    lines = [f"{method} {path} {version}".encode()]
    if host is not None:
        lines.append(b"Host: " + (host if isinstance(host, bytes) else host.encode()))
    lines += [h if isinstance(h, bytes) else h.encode() for h in headers]
    if not any(h.lower().startswith(b"connection:") for h in lines[1:]):
        lines.append(b"Connection: close")
    if body:
        lines.append(b"Content-Length: %d" % len(body))
    raw = b"\r\n".join(lines) + b"\r\n\r\n" + body + extra
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as client:
        client.settimeout(GUARD_SECONDS)
        client.connect((address, 9000))
        client.sendall(raw)
        reply = bytearray()
        while True:
            chunk = client.recv(65536)
            if not chunk:
                return bytes(reply)
            reply += chunk


def split_reply(reply):
    """(status line, {lower-case header: value}, body) of a reply; a chunked
    body is decoded, and its framing checked on the way."""
    status, headers = split_head(reply)
    rest = reply.partition(b"\r\n\r\n")[2]
    if headers.get("transfer-encoding") == "chunked":
        body = bytearray()
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                assert rest == b"\r\n", rest
                break
            body += rest[:size]
            assert rest[size:size + 2] == b"\r\n"
            rest = rest[size + 2:]
        return status, headers, bytes(body)
    return status, headers, rest


def as_bytes(text):
    return text if isinstance(text, bytes) else text.encode()


def split_head(reply):
    """(status line, {lower-case header: value}) of a reply."""
    lines = reply.partition(b"\r\n\r\n")[0].split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    return lines[0].decode(), headers


def request_bytes(host=None, path="/", method="GET", headers=(), body=b"", version="HTTP/1.1"):
    """One request as bytes, exactly as given: no Connection field is added;
    Content-Length is added for a body unless headers frame it already."""
    lines = [b"%s %s %s" % (as_bytes(method), as_bytes(path), as_bytes(version))]
    if host is not None:
        lines.append(b"Host: " + as_bytes(host))
    lines += [as_bytes(h) for h in headers]
    framed = any(h.lower().startswith((b"content-length:", b"transfer-encoding:"))
                 for h in lines[1:])
    if body and not framed:
        lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class Client:
    """One connection to the service that may carry several requests, each
    answer read by its own framing rather than to the end of the stream."""

    def __init__(self, address="127.0.0.1"):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.socket = socket.socket(family, socket.SOCK_STREAM)
        self.socket.settimeout(GUARD_SECONDS)
        self.socket.connect((address, 9000))
        local = self.socket.getsockname()
        # The client's address as the service writes it.
        self.address = (f"[{local[0]}]:{local[1]}" if family == socket.AF_INET6
                        else f"{local[0]}:{local[1]}")
        self._pending = bytearray()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def send(self, raw):
        self.socket.sendall(raw)

    def _fill(self):
        chunk = self.socket.recv(65536)
        if not chunk:
            raise AssertionError(f"connection ended inside an answer: {bytes(self._pending)!r}")
        self._pending += chunk

    def _take_until(self, marker):
        while (at := self._pending.find(marker)) < 0:
            self._fill()
        taken = bytes(self._pending[:at + len(marker)])
        del self._pending[:at + len(marker)]
        return taken

    def _take(self, count):
        while len(self._pending) < count:
            self._fill()
        taken = bytes(self._pending[:count])
        del self._pending[:count]
        return taken

    def read_reply(self, head=False):
        """The bytes of the next answer; `head`: the answer to a HEAD request,
        which has no body whatever its header says."""
        reply = self._take_until(b"\r\n\r\n")
        if head:
            return reply
        _, headers = split_head(reply)
        if headers.get("transfer-encoding") == "chunked":
            while True:
                size_line = self._take_until(b"\r\n")
                reply += size_line
                size = int(size_line, 16)
                reply += self._take(size + 2)
                if size == 0:
                    return reply
        return reply + self._take(int(headers.get("content-length", "0")))

    def at_end(self):
        """True when the service has closed the connection and sent nothing
        more; waits for one or the other."""
        if self._pending:
            return False
        return self.socket.recv(65536) == b""

    def reset(self):
        """Goes away with a reset instead of an orderly close."""
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def close(self):
        self.socket.close()


def shell_quoted(text):
    """The text as one word of a POSIX shell, between single quotes."""
    text = as_bytes(text)
    return b"'" + text.replace(b"'", b"'\\''") + b"'"


def calling_entry(script_path):
    """The runner's log entry for the command that runs `script_path`."""
    return (b"calling::: chmod +x " + shell_quoted(script_path) + b" && bash -c " +
            shell_quoted(shell_quoted(script_path)) + b"\n")


def html_escaped(text):
    """`text` (bytes) as the service puts it into a page."""
    for raw, reference in ((b"&", b"&amp;"), (b"<", b"&lt;"), (b">", b"&gt;"),
                           (b'"', b"&quot;"), (b"'", b"&#39;")):
        text = text.replace(raw, reference)
    return text


def greeting(address, site):
    """The answer body for a site without a script."""
    return (b"<html> Hello " + html_escaped(as_bytes(address)) + b" The host: " +
            html_escaped(as_bytes(site)) + b" is not configured.</html>")


# The last entry of a request that logs no error.
REQUEST_ENDS = (b"done with script\n", b"site path doesn't exist.\n")
SUCCESS_PAGE = b"<html> successfully ran script.</html>"
FAILURE_PAGE = b"<html> Failed to run script.</html>"
# The handler's answer to an error of its own, and the log entry before the
# error's text.
ERROR_PAGE = "ʕノ•ᴥ•ʔノ ︵ ┻━┻ 500 Internal Server Error.".encode()
ERROR_ENTRY = "ʕノ•ᴥ•ʔノ ︵ ┻━┻ Exception thrown:  ".encode()


class SiteCase(unittest.TestCase):
    """A service per test in <top>/w, so that "<top>/w/../run.sh" is the
    test's own too. Every script made here records its runs in <top>/runs,
    so a run that must not happen shows even without the log. The log is
    read request by request: each expectation covers everything logged since
    the previous one."""

    def setUp(self):
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="site-e2e-"))
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.workdir = os.path.join(self.top, "w")
        os.mkdir(self.workdir)
        self.service = Service(workdir=self.workdir)
        self.addCleanup(self.service.stop)
        self.service.wait_until_serving()
        self.mark = len(self.service.wait_for_log(b'"http://localhost:9000"]\n'))

    def script(self, site, name=None, body=b""):
        """<workdir>/<site>/run.sh, which records `name` (the site unless
        given) as run, then runs `body` and prints "ran <name>"."""
        name = name or site
        directory = os.path.join(self.workdir, site)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "run.sh")
        runs = os.path.join(self.top, "runs").encode()
        with open(path, "wb") as f:
            f.write(b"printf '%s\\n' " + shell_quoted(name) + b" >> " + shell_quoted(runs) +
                    b"\n" + body + b"\nprintf '%s' " + shell_quoted("ran " + name) + b"\n")
        return path

    def held_script(self, site):
        """A script for `site` that waits until the function returned is
        called, which lets it go on; each call lets one run go on."""
        release = os.path.join(self.top, "release-" + site)
        os.mkfifo(release)
        # Held open for both directions: the script's open never blocks, and
        # a run goes on once the test writes a line or lets go of the fifo.
        holder = os.open(release, os.O_RDWR | os.O_CLOEXEC)
        self.addCleanup(os.close, holder)
        self.script(site, body=b"read -r -t 60 line < " + shell_quoted(release))
        return lambda: os.write(holder, b"go\n")

    def runs(self):
        try:
            with open(os.path.join(self.top, "runs")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def exchange(self, host=None, path="/", method="GET", headers=(), body=b"",
                 address="127.0.0.1"):
        """Sends one request on a connection of its own and returns (the
        client's address as the service shows it, the whole answer)."""
        with Client(address) as client:
            client.send(request_bytes(host, path, method, [*headers, "Connection: close"], body))
            reply = client.read_reply(head=method == "HEAD")
            self.assertTrue(client.at_end(), "the connection stays open after Connection: close")
            return client.address, reply

    def script_path(self, site):
        return self.workdir.encode() + b"/" + as_bytes(site) + b"/run.sh"

    def missing_entries(self, site, path):
        site = as_bytes(site)
        return [b"Trying to access: " + site + as_bytes(path), b"script_path: " +
                self.script_path(site), b"site path doesn't exist."]

    def run_entries(self, site, path, output=None):
        """The entries of a run; `output` None: a run that fails."""
        site, script_path = as_bytes(site), self.script_path(site)
        outcome = (b"failed to run script command" if output is None
                   else b"script output " + as_bytes(output))
        return [b"Trying to access: " + site + as_bytes(path), b"script_path: " + script_path,
                b"script_path exists: Trying to access: " + site,
                b"Running script: \r\n" + script_path,
                calling_entry(script_path).removesuffix(b"\n"), outcome, b"done with script"]

    def expect_entries(self, entries):
        """Everything logged since the last expectation is `entries`."""
        wanted = b"".join(entry + b"\n" for entry in entries)
        # Waits for as many requests to end as `entries` cover, however they
        # end, so that a wrong ending fails at once rather than at the guard.
        log = self.service.log()[:self.mark]
        for _ in range(sum(wanted.count(last) for last in REQUEST_ENDS)):
            _, log = self.service.wait_for_any(REQUEST_ENDS, len(log))
        # Advanced first, so that one case's mismatch is not every later one's.
        since, self.mark = self.mark, len(log)
        self.assertEqual(log[since:], wanted)

    def expect_answer(self, reply, page, entries, head=False):
        """The request logged `entries` and was answered with `page`."""
        self.expect_entries(entries)
        self.assert_page(reply, page, head)

    def assert_page(self, reply, page, head=False):
        """A 200 answer that carries `page` as its one chunk (nothing at all
        when it answers HEAD)."""
        status, headers = split_head(reply)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        framed = b"" if head else b"%x\r\n%s\r\n0\r\n\r\n" % (len(page), page)
        self.assertEqual(reply.partition(b"\r\n\r\n")[2], framed)


def main():
    if not BINARY:
        sys.exit("SITE_BINARY must name the service binary")
    bring_loopback_up()
    unittest.main()
