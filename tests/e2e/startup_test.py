"""Start-up through the real binary: the three log lines that open every
run, that nothing on the command line changes where or how the service
listens, and how a listening address that cannot be had ends the process.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

FIXED_LINE = b'["./main", "--listen", "http://localhost:9000"]'


def opening(first_line):
    """The log's first three lines for a command line shown as `first_line`."""
    return first_line + b"\n[]\n" + FIXED_LINE + b"\n"


class StartupCase(unittest.TestCase):
    def start(self, args=(), argv0=None):
        workdir = os.path.realpath(tempfile.mkdtemp(prefix="site-startup-"))
        self.addCleanup(shutil.rmtree, workdir, ignore_errors=True)
        service = harness.Service(args=args, workdir=workdir, argv0=argv0)
        self.addCleanup(service.stop)
        return service

    def assert_opening(self, service, first_line):
        self.assertEqual(service.wait_for_log(FIXED_LINE + b"\n"), opening(first_line))


class FirstLineTest(StartupCase):
    def test_the_command_line_as_received_then_the_empty_and_the_fixed_list(self):
        binary = harness.BINARY.encode()
        self.assertNotRegex(binary, rb'["\\]', "the expected line below writes it unescaped")
        cases = [
            ("program path only", None, [], b'["' + binary + b'"]'),
            ("the conventional program path", "./main", [], b'["./main"]'),
            ("quote, backslash, tab, line feed, empty", "./main",
             ['say "hi"', "C:\\dir\\", "a\tb", "one\ntwo", ""],
             b'["./main", "say \\"hi\\"", "C:\\\\dir\\\\", "a\\tb", "one\\ntwo", ""]'),
            ("not UTF-8", "./main", [b"\xc3\x28", "after"],
             b'["./main", [cast(char) 0xC3, cast(char) 0x28], "after"]'),
            # Graphic characters beyond ASCII stand for themselves, the
            # no-break space (a Zs blank) too; control and format characters
            # are escaped.
            ("beyond ASCII", "./main",
             ["\x07\r\x1b\x7f", "\u00fc \u2603\u00a0\U0001F600", "\u200b"],
             b'["./main", "\\a\\r\\x1B\\x7F", "\xc3\xbc \xe2\x98\x83\xc2\xa0\xf0\x9f\x98\x80", '
             b'"\\u200B"]'),
        ]
        for name, argv0, args, first_line in cases:
            with self.subTest(name):
                service = self.start(args, argv0)
                self.assert_opening(service, first_line)
                service.wait_until_serving()
                service.stop()


class ArgumentsChangeNothingTest(StartupCase):
    def assert_answers_on_both_loopbacks(self, service):
        workdir = service.workdir.encode()
        start = len(service.log())
        for address in ("127.0.0.1", "::1"):
            with harness.Client(address) as client:
                client.send(harness.request_bytes("unset:9000", headers=["Connection: close"]))
                status, _, body = harness.split_reply(client.read_reply())
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(body, harness.greeting(client.address, "unset"))
                self.assertTrue(client.at_end())
            entries = (b"Trying to access: unset/\n" +
                       b"script_path: " + workdir + b"/unset/run.sh\n" +
                       b"site path doesn't exist.\n")
            log = service.wait_for_log(b"site path doesn't exist.\n", start)
            self.assertEqual(log[start:], entries)
            start = len(log)

    def test_options_and_request_words_are_only_logged(self):
        cases = [
            ["--port", "8080"],
            ["--listen", "http://localhost:1234"],
            # Mixing these is an error wherever they would be read.
            ["--listening-host", "x", "--listen", "y"],
            # Would serve one request described on the command line.
            ["GET", "/x"],
            ["--", "--listen", "http://127.0.0.1:1234"],
        ]
        for args in cases:
            with self.subTest(args):
                service = self.start(args, argv0="./main")
                self.assert_opening(
                    service, b"[" + b", ".join(b'"%s"' % a.encode() for a in ["./main", *args]) +
                    b"]")
                service.wait_until_serving()
                self.assert_answers_on_both_loopbacks(service)
                # Every listener is open before the first connection is taken.
                for port in (8080, 1234):
                    with socket.socket() as probe:
                        self.assertNotEqual(probe.connect_ex(("127.0.0.1", port)), 0, port)
                self.assertIsNone(service.process.poll())
                service.stop()


def loopback_ipv6(present):
    subprocess.run(["ip", "-6", "addr", "add" if present else "del", "::1/128", "dev", "lo"],
                   check=True, capture_output=True)


class ListeningFailsTest(StartupCase):
    def test_an_address_that_cannot_be_bound_ends_the_process_with_status_1(self):
        cases = [
            ("IPv4 port taken", socket.AF_INET, "127.0.0.1", b"Address already in use"),
            ("IPv6 port taken", socket.AF_INET6, "::1", b"Address already in use"),
            ("no IPv6 loopback", None, None, b"Cannot assign requested address"),
        ]
        for name, family, address, reason in cases:
            with self.subTest(name):
                if family is None:
                    loopback_ipv6(False)
                    try:
                        service = self.start(argv0="./main")
                        status, stderr = service.wait_for_end()
                    finally:
                        loopback_ipv6(True)
                else:
                    with socket.socket(family, socket.SOCK_STREAM) as holder:
                        # Earlier cases' connections may linger in TIME_WAIT.
                        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        holder.bind((address, 9000))
                        holder.listen()
                        service = self.start(argv0="./main")
                        status, stderr = service.wait_for_end()
                self.assertEqual(status, 1)
                self.assertIn(b"Unable to bind socket: " + reason, stderr)
                self.assertTrue(stderr.endswith(b"\n"), stderr)
                self.assertEqual(service.log(), opening(b'["./main"]'))
        # The loopback is whole again for whatever runs next.
        self.start().wait_until_serving()


if __name__ == "__main__":
    harness.main()
