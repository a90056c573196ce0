"""comhost's refusals: one line naming the problem, exit 2, nothing left."""
import signal
import socket
import unittest

import serial

from comhost import BOUND, Comhost, read_exactly, run, wait_until


class Refusals(unittest.TestCase):
    def assertRefused(self, result, naming):
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        # The platform may say once that it runs without real-time scheduling.
        lines = [line for line in result.stderr.strip().splitlines() if "real-time scheduling" not in line]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(naming, lines[0])

    def test_bad_options_and_configurations(self):
        cases = [
            (["--no-such-option"], "--no-such-option"),
            (["--line", "COM9=loop"], "COM9"),
            (["--line", "COM1=elsewhere"], "elsewhere"),
            (["--line", "COM1=null:COM1"], "COM1"),
            (["--line", "COM1=tcp:127.0.0.1:0"], "tcp:ADDR:PORT"),
            (["--rfc2217", "COM1=65536"], "65536"),
            (["--rfc2217", "COM1=7100", "--rfc2217", "COM2=7100"], "7100"),
            (["--pty", "COM1", "--rfc2217", "COM1=0"], "COM1"),
            (["--uart", "COM1=fpga"], "fpga"),
            (["--stats", "fast"], "fast"),
            (["--config", "/nonexistent/pc.reg"], "/nonexistent/pc.reg"),
            (["run"], "FILE"),
        ]
        for args, naming in cases:
            with self.subTest(args=args):
                self.assertRefused(run(*args), naming)

    def test_a_tcp_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            self.assertRefused(run("--rfc2217", "COM1={}".format(port), "--rfc2217", "COM2=0"), str(port))



class Serving(unittest.TestCase):
    def test_rewiring_one_end_of_the_cable_unplugs_the_other(self):
        host = Comhost("--line", "COM1=loop", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off")
        self.assertEqual(host.stop(signal.SIGINT), 0)
        output = "".join(host.output)
        self.assertIn("COM2's line side is now unplugged", output)
        self.assertIn("loopback plug", output)
        self.assertIn("application side  not served", output)

    def test_stats_count_the_bytes_of_a_connected_client(self):
        host = Comhost("--line", "COM1=loop", "--unpaced", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off",
                       "--stats", "0.1")
        try:
            with serial.serial_for_url(host.url("COM1"), baudrate=115200, timeout=1) as port:
                port.write(b"counted")
                self.assertEqual(read_exactly(port, 7), b"counted")
                wait_until(lambda: any(line.startswith("stats COM1: to port 7 bytes, from port 7 bytes")
                                       and "client connected" in line for line in list(host.output)),
                           "a stats line with the 7 bytes each way")
        finally:
            self.assertEqual(host.stop(), 0)

    def test_a_tcp_line_connects_out_to_a_listener(self):
        with socket.socket() as far_device:
            far_device.bind(("127.0.0.1", 0))
            far_device.listen(1)
            far_device.settimeout(BOUND)
            address = "127.0.0.1:{}".format(far_device.getsockname()[1])
            host = Comhost("--line", "COM1=tcp:" + address, "--unpaced", "--rfc2217", "COM1=0",
                           "--rfc2217", "COM2=off")
            try:
                line, _ = far_device.accept()
                with line, serial.serial_for_url(host.url("COM1"), baudrate=115200, timeout=1) as port:
                    port.write(b"to the far device")
                    received = b""
                    line.settimeout(BOUND)
                    while len(received) < 17:
                        received += line.recv(64)
                    self.assertEqual(received, b"to the far device")
                    line.sendall(b"and back")
                    self.assertEqual(read_exactly(port, 8), b"and back")
            finally:
                self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
