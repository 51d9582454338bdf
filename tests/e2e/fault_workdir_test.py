"""The working directory removed while requests are being served: requests
under way end with one of the service's answers, and from then on every
request but a favicon request gets the 500 answer, on connections that stay
open, with no crash and nothing held.
"""

import os
import shutil
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import faults  # noqa: E402
import harness  # noqa: E402

CLIENT_THREADS = 16
REQUESTS_AFTER = faults.scaled(1500)


def keep_asking(stop, kinds):
    def ask():
        while not stop.is_set():
            kinds.append(faults.answer_kind(harness.request(("ok", "unknown")[len(kinds) % 2])))
    return ask


def after_removal(site, address):
    # Three requests on one kept-alive connection: the 500 answer keeps it.
    def ask():
        with faults.connect(address) as client:
            kinds = []
            for path in ("/", "/favicon.ico", "/again"):
                client.send(faults.request_bytes(site, path=path, close=False))
                kinds.append(faults.answer_kind(client.read_reply()))
        return kinds
    return ask


class RemovedDirectoryTest(unittest.TestCase):
    def test_every_request_gets_the_500_answer_once_the_directory_is_gone(self):
        service = faults.start(self)
        service.site("ok", "echo ok\n")
        before = service.proc.snapshot()

        # Requests keep coming while the directory goes.
        stop = threading.Event()
        during = []
        askers = [threading.Thread(target=keep_asking(stop, during), daemon=True)
                  for _ in range(CLIENT_THREADS)]
        for asker in askers:
            asker.start()
        self.addCleanup(stop.set)
        service.wait_for_log(b"done with script\n")
        shutil.rmtree(service.workdir)
        stop.set()
        for asker in askers:
            asker.join(harness.GUARD_SECONDS)
        self.assertLessEqual(set(during), {"200", "handler 500"}, faults.runs_of(during))

        sites = ("ok", "unknown", "")
        tasks = [after_removal(sites[i % 3], ("127.0.0.1", "::1")[i % 2])
                 for i in range(REQUESTS_AFTER // 3)]
        kinds = [kind for kinds in faults.parallel(tasks, CLIENT_THREADS) for kind in kinds]
        self.assertEqual(faults.runs_of(kinds),
                         faults.runs_of(["handler 500", "200", "handler 500"] * len(tasks)))
        errors = len(kinds) * 2 // 3
        # Plus those of requests under way when the directory went.
        service.wait_for_count(harness.ERROR_ENTRY, errors + during.count("handler 500"))
        self.assertGreaterEqual(
            service.log().count(b"cannot get cwd: No such file or directory\n"), errors)

        _, figures = service.assert_back_at_rest(self, before)
        faults.print_figures(
            "working directory removed", requests=len(during) + len(kinds),
            faults=errors, during_removal=faults.runs_of(sorted(during)), **figures)


if __name__ == "__main__":
    harness.main()
