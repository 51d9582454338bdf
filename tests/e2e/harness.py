"""Drives the real service binary for end-to-end tests.

Each test program runs inside a network namespace of its own (CTest starts
it under `unshare -n`), so the service can bind port 9000 while other test
programs do the same in parallel. The service's standard output is a
pseudo-terminal with output processing off: the log arrives line by line, as
on an operator's terminal, and byte for byte.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

GUARD_SECONDS = 20  # a failure guard only; nothing waits this long when it works

BINARY = os.environ.get("SITE_BINARY", "")


def bring_loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Service:
    """One running service in a fresh working directory."""

    def __init__(self, args=(), workdir=None, binary=None, stdin=subprocess.DEVNULL):
        self.binary = binary or BINARY
        self.own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="site-e2e-")
        master, slave = os.openpty()
        tty.setraw(slave)  # no CR inserted before LF, no echo
        self.master = master
        self._log = bytearray()
        self._log_lock = threading.Condition()
        self.process = subprocess.Popen(
            [self.binary, *args], cwd=self.workdir, stdin=stdin, stdout=slave,
            stderr=subprocess.PIPE, close_fds=True)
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
        deadline = time.monotonic() + GUARD_SECONDS
        with self._log_lock:
            while True:
                found = self._log.find(needle, start)
                if found >= 0:
                    return bytes(self._log[:found + len(needle)])
                remaining = deadline - time.monotonic()
                if remaining <= 0 or getattr(self, "_log_closed", False):
                    raise AssertionError(
                        f"log never showed {needle!r}; log so far:\n{bytes(self._log)!r}")
                self._log_lock.wait(remaining)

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
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(GUARD_SECONDS)
        self.process.stderr.close()
        self._reader.join(GUARD_SECONDS)
        os.close(self.master)

    def site(self, name, script, mode=0o755):
        """Creates <workdir>/<name>/run.sh holding `script`."""
        directory = os.path.join(self.workdir, name)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "run.sh")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, mode)
        return path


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
    head, _, rest = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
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
        return lines[0].decode(), headers, bytes(body)
    return lines[0].decode(), headers, rest


def main():
    if not BINARY:
        sys.exit("SITE_BINARY must name the service binary")
    bring_loopback_up()
    unittest.main()
