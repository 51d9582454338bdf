"""Standard output that fails under the service: a terminal that has gone
away and a full disk. Once a log entry cannot be written, each request gets
the server's own error page, neither a hang nor a crash, the scripts do not
run, and the service goes on serving.
"""

import os
import select
import sys
import tty
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import faults  # noqa: E402
import harness  # noqa: E402

AFTER_FAILURE = 30
START_UP_ENTRIES = 3


def answer(site, path="/"):
    return faults.answer_kind(harness.request(site, path=path))


class FailingOutputTest(unittest.TestCase):
    def check_still_serving(self, service, before, name, kinds):
        """The service is whole after the answers `kinds`; each error page
        of the server has its exception text on standard error."""
        self.assertEqual(answer("unknown", "/favicon.ico"), "200")  # logs nothing
        _, figures = service.assert_back_at_rest(self, before, quiet=False)
        faults.print_figures(
            name, requests=len(kinds) + 1, faults=len(kinds) - kinds.count("200"),
            answers=faults.runs_of(kinds), **figures)
        faults.wait_for_count(service.stderr, b"Enforcement failed (", kinds.count("server 500"))

    def test_a_terminal_that_went_away(self):
        # A terminal is line-buffered: every entry is written at once, so
        # every entry after the hang-up fails.
        master, slave = os.openpty()
        tty.setraw(slave)
        service = faults.start(self, faults.ServiceWithOutput, stdout=slave)
        os.close(slave)
        seen = b""
        while seen.count(b"\n") < START_UP_ENTRIES:
            self.assertTrue(select.select([master], [], [], harness.GUARD_SECONDS)[0], seen)
            seen += os.read(master, 4096)
        os.close(master)
        # The descriptor now names a terminal that is gone.
        service.baseline = service.at_rest()
        marker = os.path.join(service.workdir, "ran")
        service.site("site", f"touch '{marker}'\n")
        before = service.proc.snapshot()
        kinds = [answer(site) for _ in range(AFTER_FAILURE // 3)
                 for site in ("site", "unknown", "")]
        self.check_still_serving(service, before, "log on a terminal gone", kinds)
        self.assertEqual(faults.runs_of(kinds), f"server 500 x{len(kinds)}")
        # The entry before the run could not be written: nothing ran.
        self.assertFalse(os.path.lexists(marker))

    def test_a_full_disk(self):
        # Redirected, the log is block-buffered: the first entries fill the
        # buffer and seem written; the failure shows when it overflows.
        buffer_size = os.stat("/dev/full").st_blksize
        with open("/dev/full", "wb") as full:
            service = faults.start(self, faults.ServiceWithOutput, stdout=full)
        before = service.proc.snapshot()
        # Every request logs more than 50 bytes.
        most_before_failure = buffer_size // 50 + 1
        kinds = []
        while len(kinds) < most_before_failure and set(kinds) <= {"200"}:
            kinds.append(answer("unknown"))
        first_failure = len(kinds) - 1
        self.assertNotEqual(kinds[-1], "200",
                            f"{len(kinds)} requests logged and the output never failed")
        kinds += [answer("unknown") for _ in range(AFTER_FAILURE)]
        self.check_still_serving(service, before, "log on a full disk", kinds)
        after_failure = kinds[first_failure:]
        self.assertEqual(faults.runs_of(after_failure), f"server 500 x{len(after_failure)}",
                         "the answers from the first failed entry on")


if __name__ == "__main__":
    harness.main()
