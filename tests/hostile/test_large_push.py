"""Megabytes pushed at a port that takes 960 bytes a second (the built-in
PC's COM1 at its default 9600 baud, paced), by clients that then vanish:
comhost holds only a small buffer of it, and the port works for the next
client."""
import select
import unittest

from comhost import BINARY, COM_PORT_OPTION, DO, IAC, WILL, Comhost
from hostile import (MIB, SET_BAUDRATE, abort, await_marker, await_no_more_than, bare_socket, held, resident_kib,
                     sanitized, seeded, served_client, settings, subnegotiation)

MOST = 8 * MIB   # a pusher stops here, or where the kernel takes no more
STALL = 1.0      # seconds without room that count as no more
STEP = MIB // 2  # memory is read at each step
GROWTH = 16 * MIB
NEGOTIATE = bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT_OPTION])


class LargePush(unittest.TestCase):
    def setUp(self):
        self.host = Comhost("--rfc2217", "COM1=0", "--rfc2217", "COM2=0")
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0, "comhost did not exit with 0"))

    def push(self, block, opening=b""):
        """Pushes `block` over and over without reading; answers the bytes the
        kernel took and the memory comhost held at each step."""
        sock = bare_socket(self.host.rfc2217["COM1"])
        sock.sendall(opening)
        sock.setblocking(False)
        pushed, samples, next_sample = 0, [], STEP
        rest = memoryview(block)
        try:
            while pushed < MOST:
                _, writable, _ = select.select([], [sock], [], STALL)
                if not writable:
                    break
                taken = sock.send(rest)  # the block's rest first: no escape or command is cut
                pushed += taken
                rest = rest[taken:] or memoryview(block)
                if pushed >= next_sample:
                    samples.append(resident_kib(self.host.process.pid) * 1024)
                    next_sample += STEP
        finally:
            abort(sock)  # gone, as a client whose program was killed
        samples.append(resident_kib(self.host.process.pid) * 1024)
        return pushed, samples

    def test_pushes_into_a_slow_port_leave_it_working(self):
        rng = seeded("large push")
        pid = self.host.process.pid
        com2 = served_client(self.host.rfc2217["COM2"])
        self.addCleanup(com2.close)
        fresh = served_client(self.host.rfc2217["COM1"])
        defaults = settings(fresh)
        fresh.close()
        self.assertEqual(defaults["baud rate"], b"\0\0\x25\x80", "COM1 is not at 9600 baud")
        baseline = held(pid)
        start = resident_kib(pid) * 1024

        no_iac = bytes(range(0xFF)) * 256
        cases = [
            ("raw bytes, no Telnet", no_iac, b""),
            ("Telnet data, every IAC doubled", (bytes(range(256)) * 256).replace(b"\xff", b"\xff\xff"), NEGOTIATE),
            ("at 300 baud, commands among the data", (no_iac[:4000] + subnegotiation(SET_BAUDRATE, b"\0\0\0\0")) * 16,
             NEGOTIATE + subnegotiation(SET_BAUDRATE, b"\0\0\x01\x2c")),
        ]
        for what, block, opening in cases:
            with self.subTest(what):
                pushed, samples = self.push(block, opening)
                print("large push, {}: {} KiB pushed, memory grew by {} KiB".format(
                    what, pushed // 1024, [(sample - start) // 1024 for sample in samples]))
                self.assertIsNone(self.host.process.poll(), "comhost ended")
                if not sanitized():
                    self.assertLess(max(samples) - start, GROWTH)
                # The next client has the port at its defaults, and data crosses
                # the cable both ways.
                com1 = served_client(self.host.rfc2217["COM1"])
                try:
                    self.assertEqual(settings(com1), defaults)
                    marker = rng.randbytes(64)
                    com1.write(marker)
                    await_marker(com2, marker)
                    com2.write(marker[::-1])
                    self.assertEqual(com1.read_data(64), marker[::-1])
                finally:
                    com1.close()
        await_no_more_than(pid, baseline, "after the pushes")


if __name__ == "__main__":
    unittest.main()
