"""Clients that vanish at every stage of a request, by an orderly close or a
reset, mixed with good requests: every good request gets its exact answer,
the process stays up, writes nothing to standard error, and its descriptors,
threads and children return to where they were.
"""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import faults  # noqa: E402
import harness  # noqa: E402

ROUNDS = faults.scaled(12)
CLIENT_THREADS = 16


def cut_request(request, position, ending):
    def fault():
        client = faults.connect()
        if position:
            client.send(request[:position])
        ending(client)
    return fault


def leave_mid_answer(request, ending):
    # Several answers are due; the client takes the first bytes of them and
    # goes, so the service is sending into a connection that has ended.
    def fault():
        client = faults.connect()
        client.send(request * 8)
        client.socket.recv(1)
        ending(client)
    return fault


def good_alone(site, address):
    def good():
        with faults.connect(address) as client:
            client.send(faults.request_bytes(site))
            reply = faults.read_to_end(client)
            expected = (faults.SUCCESS if site == "ok"
                        else harness.greeting(client.address, site))
        return [(reply, expected)]
    return good


def good_kept_alive(address):
    def good():
        with faults.connect(address) as client:
            pairs = []
            for site, expected in (("ok", faults.SUCCESS),
                                   ("unknown", harness.greeting(client.address, "unknown")),
                                   ("ok", faults.SUCCESS)):
                client.send(faults.request_bytes(site, method="POST", body=b"x" * 100,
                                                 close=False))
                pairs.append((client.read_reply(), expected))
        return pairs
    return good


class VanishingClientTest(unittest.TestCase):
    def test_good_requests_are_answered_among_clients_that_vanish(self):
        service = faults.start(self)
        service.site("ok", "echo ok\n")
        body = bytes(range(48, 58)) * 10
        templates = [faults.request_bytes("ok", "/sized", "POST", body),
                     faults.request_bytes("unknown", "/chunked", "POST", body, chunked=True)]

        tasks = []
        faults_injected = 0
        good_requests = 0
        for _ in range(ROUNDS):
            for ending in (harness.Client.close, harness.Client.reset):
                for request in templates:
                    # Every cut position, from nothing sent to all but the
                    # last byte; then the whole request, and then mid answer.
                    tasks += [cut_request(request, position, ending)
                              for position in range(len(request) + 1)]
                    tasks += [leave_mid_answer(request.replace(b"Connection: close\r\n", b""),
                                               ending)] * 8
                    faults_injected += len(request) + 1 + 8
        for index in range(faults_injected // 3):
            address = ("127.0.0.1", "::1")[index % 2]
            if index % 4 == 3:
                tasks.append(good_kept_alive(address))
                good_requests += 3
            else:
                tasks.append(good_alone(("ok", "unknown")[index % 2], address))
                good_requests += 1
        random.Random(6).shuffle(tasks)

        before = service.proc.snapshot()
        results = faults.parallel(tasks, CLIENT_THREADS)
        answered = 0
        for pairs in filter(None, results):
            for reply, expected in pairs:
                status, headers, got = harness.split_reply(reply)
                self.assertEqual((status, headers["content-type"], got),
                                 ("HTTP/1.1 200 OK", "text/html; charset=utf-8", expected))
                answered += 1
        self.assertEqual(answered, good_requests)

        _, figures = service.assert_back_at_rest(self, before)
        with faults.connect() as client:
            client.send(faults.request_bytes("unknown"))
            self.assertEqual(harness.split_reply(faults.read_to_end(client))[2],
                             harness.greeting(client.address, "unknown"))
        faults.print_figures(
            "vanishing clients", requests=good_requests + faults_injected,
            faults=faults_injected, good_answered=answered,
            send_failures_logged=service.log().count(harness.ERROR_ENTRY), **figures)


if __name__ == "__main__":
    harness.main()
