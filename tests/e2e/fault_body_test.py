"""A request body of a gibibyte, sized and chunked: the answer is right and
the service's resident memory grows by less than 10 MiB on the way, since
the body is dropped as it arrives.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import faults  # noqa: E402
import harness  # noqa: E402

BODY_BYTES = 1 << 30  # fast enough in every build
GROWTH_LIMIT_KIB = 10 * 1024
BLOCK = bytes(range(256)) * 4096  # 1 MiB
# Chunk sizes that do and do not line up with the service's receive blocks.
CHUNK_SIZES = (1 << 20, 65537, 4093, 1)


def send_sized(client, size):
    client.socket.sendall(b"PUT /sized HTTP/1.1\r\nHost: ok\r\nConnection: close\r\n"
                   b"Content-Length: %d\r\n\r\n" % size)
    view = memoryview(BLOCK)
    while size:
        step = min(size, len(BLOCK))
        client.socket.sendall(view[:step])
        size -= step


def encode_chunks(sizes):
    return b"".join(b"%x\r\n" % n + BLOCK[:n] + b"\r\n" for n in sizes)


def send_chunked(client, size):
    client.socket.sendall(b"POST /chunked HTTP/1.1\r\nHost: ok\r\nConnection: close\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n")
    cycle = encode_chunks(CHUNK_SIZES)
    per_cycle = sum(CHUNK_SIZES)
    for _ in range(size // per_cycle):
        client.socket.sendall(cycle)
    rest = size % per_cycle
    client.socket.sendall(encode_chunks([rest] if rest else []) + b"0\r\n\r\n")


class LargeBodyTest(unittest.TestCase):
    def test_a_gibibyte_body_is_read_in_constant_memory(self):
        service = faults.start(self)
        service.site("ok", "echo ok\n")
        for framing, send in (("sized", send_sized), ("chunked", send_chunked)):
            with self.subTest(framing):
                # A small one first, so that what every request needs exists.
                with faults.connect() as client:
                    send(client, 1000)
                    self.assertEqual(harness.split_reply(faults.read_to_end(client))[2],
                                     faults.SUCCESS)
                service.at_rest(service.baseline)
                before = service.proc.snapshot()
                service.proc.reset_peak()
                with faults.connect(timeout=10 * harness.GUARD_SECONDS) as client:
                    send(client, BODY_BYTES)
                    status, _, body = harness.split_reply(faults.read_to_end(client))
                self.assertEqual((status, body), ("HTTP/1.1 200 OK", faults.SUCCESS))
                after = service.proc.snapshot()
                growth = after["hwm_kib"] - before["rss_kib"]
                faults.print_figures(
                    f"1 GiB body, {framing}", requests=2, faults=0,
                    body_bytes=BODY_BYTES, fds=[before["fds"], after["fds"]],
                    threads=[before["threads"], after["threads"]],
                    rss_kib=[before["rss_kib"], after["rss_kib"]], hwm_kib=after["hwm_kib"],
                    growth_kib=growth)
                self.assertLess(growth, GROWTH_LIMIT_KIB)


if __name__ == "__main__":
    harness.main()
