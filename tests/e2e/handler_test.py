"""The request handler through the real binary: which site a request names,
which script that runs or why none runs, what each request logs and what it
answers, for every method and on a connection that carries several requests.
"""

import os
import select
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SUCCESS = harness.SUCCESS_PAGE
FAILURE = harness.FAILURE_PAGE


class SiteNameTest(harness.SiteCase):
    def test_the_site_is_the_host_with_every_port_suffix_taken_out_once(self):
        self.script("example")
        self.script("example:80")
        os.mkdir(os.path.join(self.workdir, "empty"))
        cases = [
            # (Host, site name, the script that runs; None: not configured)
            ("example:9000:9000", "example", "example"),
            # Taken out wherever it stands, not only at the end.
            ("site:9000.example", "site.example", None),
            # One pass: the ":9000" that the removal joins together stays.
            ("a:9:9000000", "a:9000", None),
            ("example:80", "example:80", "example:80"),
            ("example", "example", "example"),
            ("EXAMPLE:9000", "EXAMPLE", None),
            ("example.:9000", "example.", None),
            # The site directory holds no run.sh.
            ("empty:9000", "empty", None),
        ]
        for address in ("127.0.0.1", "::1"):
            for host, site, runs in cases:
                with self.subTest(host=host, address=address):
                    before = self.runs()
                    client, reply = self.exchange(host, "/p", address=address)
                    if runs:
                        self.expect_answer(reply, SUCCESS,
                                           self.run_entries(site, "/p", "ran " + runs))
                        self.assertEqual(self.runs(), before + [runs])
                    else:
                        self.expect_answer(reply, harness.greeting(client, site),
                                           self.missing_entries(site, "/p"))
                        self.assertEqual(self.runs(), before)

    def test_no_site_name_and_a_dot_name_the_working_directory(self):
        cases = [(None, ""), (":9000", ""), (".:9000", ".")]
        for host, site in cases:
            with self.subTest(host=host, script="missing"):
                client, reply = self.exchange(host, "/p")
                # Two blanks: the site name between them is empty.
                self.expect_answer(reply, harness.greeting(client, site),
                                   self.missing_entries(site, "/p"))
        # The script path is not normalised: "<workdir>//run.sh".
        self.script(".", "top")
        for host, site in cases:
            with self.subTest(host=host, script="present"):
                _, reply = self.exchange(host, "/p")
                self.expect_answer(reply, SUCCESS, self.run_entries(site, "/p", "ran top"))
        self.assertEqual(self.runs(), ["top"] * 3)

    def test_a_name_that_leaves_the_working_directory_never_runs(self):
        # A script exists at each of these script paths.
        self.script("..", "parent")
        self.script(".", "top")
        self.script("a/b")
        cases = [("..:9000", ".."), ("..", ".."), ("a/b", "a/b"), ("a/b:9000", "a/b"),
                 ("/", "/"), ("../w", "../w"), ("./", "./")]
        for host, site in cases:
            with self.subTest(host=host):
                client, reply = self.exchange(host, "/p")
                self.expect_answer(reply, harness.greeting(client, site),
                                   self.missing_entries(site, "/p"))
        self.assertEqual(self.runs(), [])

    def test_any_entry_at_the_script_path_is_a_script(self):
        os.makedirs(os.path.join(self.workdir, "directory", "run.sh"))
        os.mkdir(os.path.join(self.workdir, "dangling"))
        os.symlink("nowhere.sh", os.path.join(self.workdir, "dangling", "run.sh"))
        self.script("example")
        os.symlink("example", os.path.join(self.workdir, "linked"))
        cases = [("directory", None), ("dangling", None), ("linked", "ran example")]
        for site, output in cases:
            with self.subTest(site):
                _, reply = self.exchange(site, "/p")
                self.expect_answer(reply, FAILURE if output is None else SUCCESS,
                                   self.run_entries(site, "/p", output))


class PathTest(harness.SiteCase):
    def test_the_query_is_dropped_and_the_rest_kept_as_sent(self):
        cases = [
            ("/status?verbose=1", "/status"),
            ("/?", "/"),
            ("/a?b?c=/d", "/a"),
            ("/x%20y/../z", "/x%20y/../z"),
            ("http://other:9000/p?q", "http://other:9000/p"),
        ]
        for target, path in cases:
            with self.subTest(target):
                client, reply = self.exchange("nowhere", target)
                self.expect_answer(reply, harness.greeting(client, "nowhere"),
                                   self.missing_entries("nowhere", path))

    def test_a_favicon_request_gets_an_empty_answer_and_nothing_else(self):
        self.script("site")
        self.script(".", "top")
        favicons = [("site", "/favicon.ico"), ("site", "/favicon.ico?v=2"),
                    (None, "/favicon.ico"), ("..", "/favicon.ico"), ("site", "/favicon.ico?")]
        for host, target in favicons:
            with self.subTest(host=host, target=target):
                _, reply = self.exchange(host, target)
                status, headers = harness.split_head(reply)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(headers.get("content-length"), "0")
                self.assertNotIn("transfer-encoding", headers)
                self.assertTrue(reply.endswith(b"\r\n\r\n"), reply)
        # Not favicon requests: their entries are the first logged since.
        for target in ("/FAVICON.ICO", "/favicon.ico/", "/favicon.ic", "/x/favicon.ico"):
            with self.subTest(target=target):
                _, reply = self.exchange("site", target)
                self.expect_answer(reply, SUCCESS, self.run_entries("site", target, "ran site"))
        self.assertEqual(self.runs(), ["site"] * 4)


class MethodTest(harness.SiteCase):
    def test_every_method_runs_the_script_and_the_body_is_ignored(self):
        self.script("example")
        chunked = ["Transfer-Encoding: chunked"]
        cases = [
            ("GET", (), b""),
            ("HEAD", (), b""),
            ("POST", (), b"name=value&more=1"),
            ("PUT", chunked, b"5\r\nhello\r\n0\r\n\r\n"),
            ("DELETE", (), b""),
            ("OPTIONS", (), b""),
            ("PATCH", (), b"x" * 100000),
            ("TRACE", (), b""),
        ]
        for method, headers, body in cases:
            with self.subTest(method):
                _, reply = self.exchange("example", "/p", method, headers, body)
                self.expect_answer(reply, SUCCESS,
                                   self.run_entries("example", "/p", "ran example"),
                                   head=method == "HEAD")
        self.assertEqual(self.runs(), ["example"] * len(cases))


class ForwardedTest(harness.SiteCase):
    def test_forwarded_fields_take_the_place_of_host_and_client(self):
        self.script("example")
        cases = [
            # (Host, further fields, site name, client shown; None: the real one)
            ("nowhere", ["X-Forwarded-Host: first", "X-Forwarded-Host: example:9000"],
             "example", None),
            # The forwarded host counts wherever it stands.
            (None, ["X-Forwarded-Host: example", "Host: nowhere"], "example", None),
            ("nowhere", ["X-Forwarded-For: 10.0.0.1",
                         "X-Forwarded-For: 203.0.113.7, 198.51.100.2"],
             "nowhere", "203.0.113.7, 198.51.100.2"),
            (None, ["X-Forwarded-Host: elsewhere:9000", "X-Forwarded-For: [2001:db8::1]:4711"],
             "elsewhere", "[2001:db8::1]:4711"),
        ]
        for host, headers, site, shown in cases:
            with self.subTest(headers=headers):
                client, reply = self.exchange(host, "/p", headers=headers)
                if site == "example":
                    self.expect_answer(reply, SUCCESS, self.run_entries(site, "/p", "ran example"))
                else:
                    self.expect_answer(reply, harness.greeting(shown or client, site),
                                       self.missing_entries(site, "/p"))

    def test_the_greeting_shows_host_and_client_as_text_and_the_log_as_received(self):
        cases = [
            # (Host, client sent as X-Forwarded-For or None, host shown, client shown)
            ("<b>&\"'", None, b"&lt;b&gt;&amp;&quot;&#39;", None),
            ("nowhere", "<i>1.2.3.4</i> & 'x' \"y\"", b"nowhere",
             b"&lt;i&gt;1.2.3.4&lt;/i&gt; &amp; &#39;x&#39; &quot;y&quot;"),
            # References are escaped as they stand, never read back.
            ("&amp;", "&lt;", b"&amp;amp;", b"&amp;lt;"),
        ]
        for host, forwarded_for, host_shown, client_shown in cases:
            with self.subTest(host=host, forwarded_for=forwarded_for):
                headers = [f"X-Forwarded-For: {forwarded_for}"] if forwarded_for else []
                client, reply = self.exchange(host, "/p", headers=headers)
                page = (b"<html> Hello " + (client_shown or client.encode()) + b" The host: " +
                        host_shown + b" is not configured.</html>")
                self.expect_answer(reply, page, self.missing_entries(host, "/p"))


class KeepAliveTest(harness.SiteCase):
    def test_requests_on_one_connection_are_answered_in_turn(self):
        release = self.held_script("slow")
        self.script("example")
        slow_path = self.script_path("slow")

        with harness.Client() as client:
            client.send(harness.request_bytes("slow", "/first"))
            self.service.wait_for_log(harness.calling_entry(slow_path), self.mark)
            client.send(harness.request_bytes("example", "/second",
                                              headers=["Connection: close"]))
            # Another connection is served meanwhile; by its answer the
            # service has had every chance to start on the second request.
            other, reply = self.exchange("nowhere", "/other")
            self.assert_page(reply, harness.greeting(other, "nowhere"))
            self.service.wait_for_log(b"Trying to access: nowhere/other\n", self.mark)
            self.assertNotIn(b"example/second", self.service.log()[self.mark:])
            readable, _, _ = select.select([client.socket], [], [], 0)
            self.assertEqual(readable, [], "answered before the first script ended")
            self.assertNotIn("example", self.runs())

            release()
            self.assert_page(client.read_reply(), SUCCESS)
            self.assert_page(client.read_reply(), SUCCESS)
            self.assertTrue(client.at_end())

        first = self.run_entries("slow", "/first", "ran slow")
        other_entries = self.missing_entries("nowhere", "/other")
        # The other connection's entries come while the script runs.
        self.expect_entries(first[:5] + other_entries + first[5:] +
                            self.run_entries("example", "/second", "ran example"))
        self.assertEqual(self.runs(), ["slow", "example"])


if __name__ == "__main__":
    harness.main()
