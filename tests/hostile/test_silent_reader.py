"""A client that writes into a port with a loopback plug and never reads what
the port streams back: comhost's memory levels off, and a normal client on
the other port keeps working."""
import socket
import threading
import unittest

from comhost import BINARY, COM_PORT_OPTION, DO, IAC, WILL, Comhost, wait_until
from hostile import (MIB, bare_socket, counted, echo, held, resident_kib, sanitized, seeded, served_client,
                     await_no_more_than)

STREAMED = counted(4 * MIB, MIB // 4)  # through COM1, counted by comhost's stats
STEP = STREAMED // 16                  # memory is read at each step
TOTAL_GROWTH = 16 * MIB
# Allowed over the second half, once buffers and logs are full: an eighth of
# what streamed meanwhile, so that keeping a quarter of the stream shows.
LATE_GROWTH = STREAMED // 16


class SilentReader(unittest.TestCase):
    def setUp(self):
        self.host = Comhost("--line", "COM1=loop", "--line", "COM2=loop", "--unpaced", "--rfc2217", "COM1=0",
                            "--rfc2217", "COM2=0", "--stats", "0.05")
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0, "comhost did not exit with 0"))

    def to_port(self, port):
        stats = self.host.latest_stats(port)
        return stats["to_port"] if stats else 0

    def test_memory_levels_off_and_the_other_port_works(self):
        rng = seeded("silent reader")
        pid = self.host.process.pid
        normal = served_client(self.host.rfc2217["COM2"])
        self.addCleanup(normal.close)
        echo(normal, rng)
        baseline = held(pid)

        # A small receive buffer: the server's sends stall at once.
        silent = bare_socket(self.host.rfc2217["COM1"], receive_buffer=4096)
        silent.sendall(bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT_OPTION]))
        silent.settimeout(0.2)
        stop = threading.Event()

        def stream():
            block = bytes(range(0xFF)) * 64  # no IAC: a partial send cannot split an escape
            while not stop.is_set():
                try:
                    silent.sendall(block)
                except socket.timeout:
                    continue
                except OSError:
                    return

        writer = threading.Thread(target=stream)
        writer.start()
        try:
            start = resident_kib(pid) * 1024
            samples = []
            for milestone in range(STEP, STREAMED + 1, STEP):
                wait_until(lambda: self.to_port("COM1") >= milestone,
                           "{} bytes into COM1 from the client that does not read".format(milestone))
                samples.append(resident_kib(pid) * 1024)
                echo(normal, rng, size=1024)
        finally:
            stop.set()
            writer.join()
        print("silent reader: resident memory from {} KiB: {}".format(
            start // 1024, [(sample - start) // 1024 for sample in samples]))
        if not sanitized():
            self.assertLess(max(samples) - start, TOTAL_GROWTH, "comhost kept growing")
            half = len(samples) // 2
            self.assertLess(max(samples[half:]) - samples[half - 1], LATE_GROWTH,
                            "comhost still grew over the second half")

        silent.close()
        # The port is free again and carries data both ways for the next client.
        fresh = served_client(self.host.rfc2217["COM1"])
        echo(fresh, rng, size=4096)
        fresh.close()
        echo(normal, rng, size=4096)
        await_no_more_than(pid, baseline, "after the client that did not read")


if __name__ == "__main__":
    unittest.main()
