"""Tens of thousands of script runs, many of one site at once, over
keep-alive connections that come and go: every answer is right, every run
is logged, and afterwards no child (no zombie) is left, no descriptor is
held and resident memory has stayed flat.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import faults  # noqa: E402
import harness  # noqa: E402

RUNS = faults.scaled(20000, minimum=2000)
# A machine with few processors stops short of RUNS after this long, once
# each client has made its share of LEAST_RUNS.
BUDGET_SECONDS = 30
LEAST_RUNS = 2000
CLIENT_THREADS = 32
REQUESTS_PER_CONNECTION = 50
# What a warmed-up service may still add over the measured runs: worker
# arenas settling, not a per-run leak (a leak of 100 bytes a run would be
# about 2 MiB over 20000 runs).
GROWTH_LIMIT_KIB = 1536
# Name, script, answer, and the log line that ends its run.
SITES = (("ok", "echo ok\n", faults.SUCCESS, b"script output ok"),
         ("fails", "echo no; exit 3\n", faults.FAILURE, b"failed to run script command"),
         ("quiet", "true\n", faults.SUCCESS, b"script output "))


def client_runs(count, offset, deadline):
    least = LEAST_RUNS // CLIENT_THREADS

    def runs():
        answers = []
        done = 0
        while done < count and (done < least or time.monotonic() < deadline):
            with faults.connect(("127.0.0.1", "::1")[offset % 2]) as client:
                for _ in range(min(REQUESTS_PER_CONNECTION, count - done)):
                    site, _, expected, _ = SITES[(offset + done) % len(SITES)]
                    client.send(faults.request_bytes(site, close=False))
                    answers.append((client.read_reply(), expected))
                    done += 1
        return answers
    return runs


def most_at_once(log):
    """The most runs under way at one time, in all and of one site, as the
    log shows them: a run is under way from its calling entry to its outcome
    entry, which tells the site by its output."""
    under_way = {name: 0 for name, *_ in SITES}
    most_in_all = most_of_one = 0
    for line in log.split(b"\n"):
        for name, _, _, outcome in SITES:
            if line.startswith(b"calling::: ") and b"/%s/run.sh'" % name.encode() in line:
                under_way[name] += 1
            elif line == outcome:
                under_way[name] -= 1
        most_in_all = max(most_in_all, sum(under_way.values()))
        most_of_one = max(most_of_one, *under_way.values())
    return most_in_all, most_of_one


class ScriptSoakTest(unittest.TestCase):
    def run_phase(self, runs):
        """Runs scripts until `runs` ran or BUDGET_SECONDS passed; returns
        how many ran."""
        share = runs // CLIENT_THREADS
        deadline = time.monotonic() + BUDGET_SECONDS
        tasks = [client_runs(share + (i < runs % CLIENT_THREADS), i, deadline)
                 for i in range(CLIENT_THREADS)]
        answers = [pair for answers in faults.parallel(tasks, CLIENT_THREADS)
                   for pair in answers]
        for reply, expected in answers:
            status, _, body = harness.split_reply(reply)
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", expected))
        return len(answers)

    def test_many_runs_leave_nothing_behind(self):
        service = faults.start(self)
        for name, script, *_ in SITES:
            service.site(name, script)
        warm_up = self.run_phase(RUNS // 10)
        service.at_rest(service.baseline)
        before = service.proc.snapshot()
        measured = self.run_phase(RUNS - warm_up)
        runs = warm_up + measured

        after, figures = service.assert_back_at_rest(self, before)
        logged = service.wait_for_count(b"done with script\n", runs)
        growth = after["rss_kib"] - before["rss_kib"]
        in_all, of_one_site = most_at_once(service.log())
        faults.print_figures(
            "script runs", requests=runs, faults=0, runs_logged=logged,
            most_runs_at_once=in_all, most_of_one_site_at_once=of_one_site,
            growth_kib=growth, children_after=0, **figures)
        if faults.MEMORY_FLATNESS_MEASURABLE:
            self.assertLess(growth, GROWTH_LIMIT_KIB)


if __name__ == "__main__":
    harness.main()
