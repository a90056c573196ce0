"""pyserial's rfc2217:// client on a port closed by a loopback plug."""
import hashlib
import random
import socket
import threading
import unittest

import serial

from comhost import BOUND, ComhostTestCase, read_exactly, wait_until


class LoopbackPort(ComhostTestCase):
    ARGS = ("--line", "COM1=loop", "--unpaced", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off")

    def open(self, **settings):
        port = serial.serial_for_url(self.host.url("COM1"), baudrate=115200, timeout=1, **settings)
        self.addCleanup(port.close)
        return port

    def test_every_byte_value_travels_both_ways(self):
        rng = random.Random(2217)
        data = bytearray(range(256)) * 240
        rng.shuffle(data)
        # Runs of 0xFF: each must be doubled on the wire and undoubled again.
        data += b"\xff" * 2048 + b"\xff\x00\xff\xf0\xff\xfa" * 341 + b"\xff\xff"
        data = bytes(data[:64 * 1024])
        self.assertEqual(len(data), 64 * 1024)
        port = self.open(rtscts=True)
        writer = threading.Thread(target=lambda: [port.write(data[i:i + 4096]) for i in range(0, len(data), 4096)])
        writer.start()
        received = read_exactly(port, len(data), bound=60)
        writer.join()
        self.assertEqual(hashlib.sha256(received).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_dtr_and_rts_come_back_as_dsr_and_cts(self):
        port = self.open()
        for dtr, rts in [(False, False), (True, False), (True, True), (False, True), (True, True)]:
            port.dtr = dtr
            port.rts = rts
            wait_until(lambda: (port.dsr, port.cd, port.cts) == (dtr, dtr, rts),
                       "DSR and DCD {}, CTS {}".format(dtr, rts))

    def test_purge_drops_what_was_received(self):
        port = self.open()
        port.write(b"stale data " * 20)
        wait_until(lambda: port.in_waiting == 220, "220 bytes back through the plug")
        port.reset_input_buffer()
        port.write(b"fresh")
        self.assertEqual(read_exactly(port, 5), b"fresh")
        port.write(b"!")
        self.assertEqual(read_exactly(port, 1), b"!")

    def test_second_client_is_refused_while_the_first_works(self):
        first = self.open()
        address, tcp_port = self.host.rfc2217["COM1"].rsplit(":", 1)
        with socket.create_connection((address, int(tcp_port)), timeout=BOUND) as second:
            refusal = b""
            while True:
                chunk = second.recv(1024)
                if not chunk:
                    break
                refusal += chunk
        self.assertTrue(refusal.strip(), "the refused client got no explanation")
        first.write(b"still here")
        self.assertEqual(read_exactly(first, 10), b"still here")

    def test_close_and_reconnect_at_once_twenty_times(self):
        for round in range(20):
            port = serial.serial_for_url(self.host.url("COM1"), baudrate=115200, timeout=1)
            try:
                message = "round {}".format(round).encode()
                port.write(message)
                self.assertEqual(read_exactly(port, len(message)), message)
            finally:
                port.close()


if __name__ == "__main__":
    unittest.main()
