"""More silent connections than the workers and the queue can hold: the
service ends each one after its idle deadline, without a byte, and the good
requests that arrived behind them are answered, none dropped.
"""

import os
import resource
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import faults  # noqa: E402
import harness  # noqa: E402

MOST_ROUNDS = 12


class IdleFloodTest(unittest.TestCase):
    def test_idle_connections_beyond_workers_and_queue_are_ended_and_then_good_ones_served(self):
        workers = faults.workers()
        idle_count = workers + faults.QUEUE_LENGTH + workers
        # Each worker ends one idle connection per idle deadline, so the
        # last ones wait for all the rounds before them. On a machine with
        # few processors that takes minutes: there the service ends those of
        # the first rounds (the queued ones among them), the client the rest.
        ended_by_service = min(idle_count, MOST_ROUNDS * workers)
        rounds = -(-ended_by_service // workers) + 1
        guard = rounds * faults.IDLE_SECONDS + harness.GUARD_SECONDS
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = idle_count + 64
        if soft < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))
        service = faults.start(self)
        self.assertGreaterEqual(service.proc.limit_of_open_files(), needed)
        before = service.proc.snapshot()

        idle = [faults.connect(("127.0.0.1", "::1")[i % 2], timeout=guard)
                for i in range(idle_count)]
        for client in idle:
            self.addCleanup(client.close)
        # Queued behind every idle one, so answered only once they are gone.
        behind = faults.connect(timeout=guard)
        self.addCleanup(behind.close)
        behind.send(faults.request_bytes("unknown"))
        peak = [0]

        def sample():
            peak[0] = max(peak[0], len(service.proc.descriptors()))

        received = faults.wait_until_closed(idle, guard, ended_by_service, sample)
        # Beyond the workers' connections and the queue, the accepting
        # thread holds at most the one it is trying to queue; the rest wait
        # in the kernel's backlog.
        self.assertLessEqual(peak[0], len(service.baseline) + workers + faults.QUEUE_LENGTH + 1)
        self.assertEqual(set(received.values()), {b""})
        for client in idle:
            client.close()
        reply = faults.read_to_end(behind)
        self.assertEqual(harness.split_reply(reply)[2],
                         harness.greeting(behind.address, "unknown"))
        with faults.connect() as after_client:
            after_client.send(faults.request_bytes("unknown"))
            self.assertEqual(harness.split_reply(faults.read_to_end(after_client))[2],
                             harness.greeting(after_client.address, "unknown"))

        _, figures = service.assert_back_at_rest(self, before)
        faults.print_figures(
            "idle flood", requests=idle_count + 2, faults=idle_count, workers=workers,
            ended_by_idle_deadline=len(received),
            queue=faults.QUEUE_LENGTH, peak_fds=peak[0], **figures)


if __name__ == "__main__":
    harness.main()
