"""The request handler's failures through the real binary: a working
directory that is gone, and a client that is gone before its answer. Each
is logged, answered where an answer can still go out, and leaves the
service serving.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

CONNECTION_ERRORS = (b"Connection reset by peer", b"Broken pipe")


class FailureCase(harness.SiteCase):
    def take_error_entry(self, first_entries):
        """Checks that the log since the last expectation is `first_entries`
        and then one error entry, and returns that entry's exception text."""
        log = self.service.wait_for_log(harness.ERROR_ENTRY, self.mark)
        log = self.service.wait_for_log(b"\n", len(log))
        self.assertEqual(log[self.mark:].partition(harness.ERROR_ENTRY)[0],
                         b"".join(entry + b"\n" for entry in first_entries))
        self.mark = len(log)
        return log.rpartition(harness.ERROR_ENTRY)[2].removesuffix(b"\n")

    def assert_nothing_on_standard_error(self):
        self.service.process.kill()
        _, stderr = self.service.wait_for_end()
        self.assertEqual(stderr, b"")


class NoWorkingDirectoryTest(FailureCase):
    def assert_error_answer(self, reply, head=False, keep_alive=False):
        status, headers = harness.split_head(reply)
        self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
        self.assertNotIn("transfer-encoding", headers)
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(headers.get("connection"), "Keep-Alive" if keep_alive else None)
        if not head:
            self.assertEqual(headers.get("content-length"), "60")
            self.assertEqual(reply.partition(b"\r\n\r\n")[2], harness.ERROR_PAGE)

    def assert_cwd_error(self, site, path):
        text = self.take_error_entry([b"Trying to access: " + site.encode() + path.encode()])
        self.assertIn(b"cannot get cwd: No such file or directory", text)

    def test_every_request_but_a_favicon_request_gets_the_error_answer(self):
        self.script("example")
        _, reply = self.exchange("example", "/p")
        self.expect_answer(reply, harness.SUCCESS_PAGE,
                           self.run_entries("example", "/p", "ran example"))

        shutil.rmtree(self.workdir)
        cases = [
            ("example", "/p", "GET", "127.0.0.1"),
            (None, "/", "GET", "127.0.0.1"),
            ("..:9000", "/x?y", "POST", "::1"),
            ("example", "/FAVICON.ICO", "DELETE", "127.0.0.1"),
            ("example", "/p", "HEAD", "127.0.0.1"),
        ]
        for host, target, method, address in cases:
            with self.subTest(host=host, target=target, method=method):
                _, reply = self.exchange(host, target, method, body=b"b" * (method == "POST"),
                                         address=address)
                self.assert_error_answer(reply, head=method == "HEAD")
                site = (host or "").replace(":9000", "")
                self.assert_cwd_error(site, target.partition("?")[0])

        # The connection stays open after an error answer, for further
        # error answers and for the empty answer to a favicon request.
        with harness.Client() as client:
            keep_alive = ["Connection: keep-alive"]
            for path in ("/one", "/two"):
                client.send(harness.request_bytes("example", path, headers=keep_alive))
                self.assert_error_answer(client.read_reply(), keep_alive=True)
                self.assert_cwd_error("example", path)
            client.send(harness.request_bytes("example", "/favicon.ico",
                                              headers=["Connection: close"]))
            status, headers = harness.split_head(client.read_reply())
            self.assertEqual((status, headers.get("content-length")), ("HTTP/1.1 200 OK", "0"))
            self.assertTrue(client.at_end())
        self.assertEqual(self.service.log()[self.mark:], b"")
        self.assert_nothing_on_standard_error()


class ClientGoneTest(FailureCase):
    def test_a_client_gone_before_its_answer_leaves_the_service_serving(self):
        release = self.held_script("slow")
        cases = [("reset", harness.Client.reset), ("closed", harness.Client.close)]
        for name, go_away in cases:
            with self.subTest(name):
                client = harness.Client()
                client.send(harness.request_bytes("slow", "/" + name))
                entries = self.run_entries("slow", "/" + name, "ran slow")
                self.service.wait_for_log(entries[4] + b"\n", self.mark)
                go_away(client)
                release()
                # Whether the answer's send fails, or only the last chunk's,
                # or neither, depends on when the kernel sees the peer gone.
                last, _ = self.service.wait_for_any([b"done with script\n", harness.ERROR_ENTRY],
                                                    self.mark)
                if last == harness.ERROR_ENTRY:
                    text = self.take_error_entry(entries[:6])
                    self.assertTrue(any(e in text for e in CONNECTION_ERRORS), text)
                else:
                    self.expect_entries(entries)

                client, reply = self.exchange("nowhere", "/next")
                self.expect_answer(reply, harness.greeting(client, "nowhere"),
                                   self.missing_entries("nowhere", "/next"))
        self.assert_nothing_on_standard_error()


if __name__ == "__main__":
    harness.main()
