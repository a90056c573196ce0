"""comhost serving for real: raw TCP, the served-ports file and the options
over it, the log, the idle timeout and the refusals of bad periods."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

import serial

from served import (BOUND, IAC, SB, SE, Served, comhost_path, read_exactly, receive_exactly, run, wait_until)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
WILL, COM_PORT_OPTION = 251, 44


def ask(address, *commands):
    """A bare RFC 2217 client: agrees to the option, asks each command
    (code, value bytes) and answers the values the server gave."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=BOUND) as sock:
        sock.sendall(bytes([IAC, WILL, COM_PORT_OPTION]))
        answers = []
        pending = bytearray()
        for code, value in commands:
            sock.sendall(bytes([IAC, SB, COM_PORT_OPTION, code]) + value + bytes([IAC, SE]))
            marker = bytes([IAC, SB, COM_PORT_OPTION, code + 100])
            while marker not in pending or bytes([IAC, SE]) not in pending[pending.index(marker):]:
                chunk = sock.recv(4096)
                if not chunk:
                    raise AssertionError("closed before the answer to {}".format(code))
                pending += chunk
            start = pending.index(marker) + len(marker)
            end = pending.index(bytes([IAC, SE]), start)
            answers.append(bytes(pending[start:end]))
            del pending[:end + 2]
        return answers


def host_keys(com1, com2):
    """The example PC with these host-key values for its two ports."""
    with open(os.path.join(EXAMPLES, "pc-two-ports.reg")) as source:
        text = source.read()
    text = text[:text.index("[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]")]
    return (text + "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]\n" + com1 + "\n\n" +
            "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2]\n" + com2 + "\n")


class Case(unittest.TestCase):
    def serve(self, *args):
        host = Served(*args)
        self.addCleanup(lambda: self.assertEqual(host.stop(), 0, "".join(host.log)))
        return host

    def config(self, text):
        folder = tempfile.mkdtemp(prefix="comhost-serving-")
        path = os.path.join(folder, "served.reg")
        with open(path, "w") as file:
            file.write(text)
        self.addCleanup(lambda: (os.unlink(path), os.rmdir(folder)))
        return path

    def assertRefused(self, result, naming):
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        lines = [line for line in result.stderr.strip().splitlines() if "real-time scheduling" not in line]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(naming, lines[0])


class RawTcp(Case):
    def test_every_byte_value_travels_both_ways_untouched_at_the_configured_settings(self):
        host = self.serve("--line", "COM1=loop", "--unpaced", "--tcp", "COM1=0", "--settings",
                          "COM1=57600,8N1,rtscts", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off")
        self.assertEqual(host.settings["COM1"], "57600,8N1,rtscts")
        data = bytes(range(256)) * 16 + b"\xff\xff\xfa\xff\xf0"
        with host.connect_raw("COM1") as client:
            client.sendall(data)
            self.assertEqual(receive_exactly(client, len(data)), data)
        host.await_logged("COM1: client 127.0.0.1:", "left")
        # The RFC 2217 service of the same port starts its clients alike.
        baud, size, parity, stop = ask(host.rfc2217["COM1"], (1, b"\0\0\0\0"), (2, b"\0"), (3, b"\0"), (4, b"\0"))
        self.assertEqual(int.from_bytes(baud, "big"), 57600)
        self.assertEqual((size, parity, stop), (b"\x08", b"\x01", b"\x01"))

    def test_a_raw_client_that_says_nothing_is_closed_after_the_idle_timeout(self):
        host = self.serve("--line", "COM1=loop", "--unpaced", "--tcp", "COM1=0", "--rfc2217", "COM1=off",
                          "--rfc2217", "COM2=off", "--idle-timeout", "COM1=1")
        with host.connect_raw("COM1") as client:
            self.assertEqual(client.recv(100), b"", "the idle client was not closed")
        host.await_logged("COM1: client 127.0.0.1:", "idle timeout")
        with host.connect_raw("COM1") as client:
            client.sendall(b"busy")
            self.assertEqual(receive_exactly(client, 4), b"busy")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def far_device(port):
    """A far device listening where a connect-out line dials."""
    device = socket.socket()
    device.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    device.bind(("127.0.0.1", port))
    device.listen(1)
    device.settimeout(BOUND)
    return device


class HostLines(Case):
    """The line side on TCP: a far device that comes and goes, and one too many."""
    SERVE = ("--unpaced", "--tcp", "COM1=0", "--rfc2217", "COM1=off", "--rfc2217", "COM2=off")

    def host_said(self, host, *parts):
        wait_until(lambda: any(all(part in line for part in parts) for line in list(host.output)),
                   "the host saying {}:\n{}".format(parts, "".join(host.output)))

    def exchange(self, client, device, tag):
        # The device speaks first: once its bytes are through, the line has
        # taken its connection, and the client's cannot go to an empty line.
        device.sendall(b"from-" + tag)
        self.assertEqual(receive_exactly(client, 5 + len(tag)), b"from-" + tag)
        client.sendall(b"to-" + tag)
        self.assertEqual(receive_exactly(device, 3 + len(tag)), b"to-" + tag)

    def test_a_connect_out_line_waits_for_its_far_device_and_dials_again_when_it_returns(self):
        port = free_port()
        far = "COM1: far device at 127.0.0.1:{}".format(port)
        host = self.serve("--line", "COM1=tcp:127.0.0.1:{}".format(port), *self.SERVE)
        self.host_said(host, far, "not reachable", "retrying in")
        with host.connect_raw("COM1") as client:
            # The session purges what came before it: it must have begun.
            host.await_logged("COM1: client 127.0.0.1:", "connected")
            for tag in (b"first", b"again"):
                with far_device(port) as device:
                    connection, _ = device.accept()
                with connection:
                    connection.settimeout(BOUND)
                    self.exchange(client, connection, tag)
                self.host_said(host, far, "gone")
            self.host_said(host, far, "connected")

    def test_a_listening_line_refuses_a_second_far_device_and_keeps_the_first(self):
        host = self.serve("--line", "COM1=tcp-listen:127.0.0.1:0", *self.SERVE)
        line = next(l for l in host.output if "line side" in l and "TCP listener" in l)
        address = re.search(r"TCP listener (\S+):(\d+)", line)
        target = (address.group(1), int(address.group(2)))
        with host.connect_raw("COM1") as client:
            host.await_logged("COM1: client 127.0.0.1:", "connected")
            first = socket.create_connection(target, timeout=BOUND)
            self.addCleanup(first.close)
            self.exchange(client, first, b"one")
            with socket.create_connection(target, timeout=BOUND) as second:
                try:
                    self.assertEqual(second.recv(100), b"", "the second device was not closed")
                except ConnectionResetError:
                    pass
            self.host_said(host, "COM1: a second far device from 127.0.0.1:", "refused")
            self.exchange(client, first, b"still")

    def test_a_listening_line_on_a_port_in_use_is_refused_naming_it(self):
        with far_device(0) as taken:
            port = taken.getsockname()[1]
            result = run("--line", "COM1=tcp-listen:127.0.0.1:{}".format(port), *self.SERVE)
        self.assertRefused(result, "cannot listen on 127.0.0.1:{}: bind: Address already in use".format(port))
        self.assertIn('"TcpPort"', result.stderr)


class Threads(Case):
    @unittest.skipIf(os.environ.get("COMPORT_SCHEDULER", "fibers") != "fibers", "one host thread per platform thread")
    def test_two_ports_served_to_two_clients_take_four_host_threads(self):
        # The main thread, the machine's, the log's and the one loop of every
        # socket: the sessions' port sides are fibers of the machine.
        host = self.serve("--line", "COM1=loop", "--line", "COM2=loop", "--unpaced", "--rfc2217", "COM1=0",
                          "--rfc2217", "COM2=0")
        clients = [serial.serial_for_url(host.url(port), baudrate=115200, timeout=BOUND) for port in ("COM1", "COM2")]
        try:
            for port, client in zip(("COM1", "COM2"), clients):
                host.await_logged(port + ": client 127.0.0.1:", "connected")
                client.write(b"through " + port.encode())
                self.assertEqual(read_exactly(client, 12), b"through " + port.encode())
            # Its note comes before the log lines awaited above.
            if any("thread-sanitizer build" in line for line in list(host.log)):
                self.skipTest("the thread-sanitizer build runs a host thread per platform thread")
            threads = os.listdir("/proc/{}/task".format(host.process.pid))
            self.assertLessEqual(len(threads), 4, threads)
        finally:
            for client in clients:
                client.close()


class ServedPortsFile(Case):
    COM1 = ('"Line"="loopback"\n"Paced"=dword:0\n"ServeRfc2217"="off"\n"ServeTcp"=dword:0\n'
            '"ServeSettings"="57600,8N1,rtscts"\n"ServeListen"="localhost"')
    COM2 = '"Line"="none"\n"ServePty"=dword:1'

    def test_the_file_serves_what_it_says(self):
        host = self.serve("--config", self.config(host_keys(self.COM1, self.COM2)))
        self.assertNotIn("COM1", host.rfc2217)
        self.assertTrue(host.raw["COM1"].startswith("127.0.0.1:"), host.raw)
        self.assertEqual(host.settings["COM1"], "57600,8N1,rtscts")
        self.assertTrue(host.pty["COM2"].startswith("/dev/pts/"), host.pty)
        with host.connect_raw("COM1") as client:
            client.sendall(b"from the file \xff")
            self.assertEqual(receive_exactly(client, 15), b"from the file \xff")

    def test_the_options_override_the_file(self):
        host = self.serve("--config", self.config(host_keys(self.COM1, self.COM2)), "--rfc2217", "COM1=0", "--tcp",
                          "COM1=off", "--settings", "COM1=9600,7E1", "--rfc2217", "COM2=0")
        self.assertNotIn("COM1", host.raw)
        self.assertNotIn("COM2", host.pty)
        self.assertIn("COM2", host.rfc2217)
        baud, size, parity = ask(host.rfc2217["COM1"], (1, b"\0\0\0\0"), (2, b"\0"), (3, b"\0"))
        self.assertEqual((int.from_bytes(baud, "big"), size, parity), (9600, b"\x07", b"\x03"))

    def test_listen_localhost_is_loopback(self):
        host = self.serve("--listen", "localhost", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off")
        self.assertTrue(host.rfc2217["COM1"].startswith("127.0.0.1:"), host.rfc2217)
        self.assertRefused(run("--listen", "example.org"), "--listen example.org")

    def test_bad_values_in_the_file_name_the_key(self):
        cases = [('"ServeTcp"="seven"', "ServeTcp"),
                 ('"ServeRfc2217"=dword:10000', "ServeRfc2217"),
                 ('"ServeSettings"="fast"', "ServeSettings"),
                 ('"ServeListen"="example.org"', "ServeListen"),
                 ('"ServePty"=dword:2', "ServePty"),
                 ('"ServeTcp"=dword:0\n"ServePty"=dword:1', "ServeTcp")]
        for value, naming in cases:
            with self.subTest(value=value):
                path = self.config(host_keys('"Line"="loopback"\n' + value, '"Line"="none"'))
                self.assertRefused(run("--config", path), naming)


class Log(Case):
    ARGS = ("--line", "COM1=loop", "--unpaced", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off")

    def test_connect_rejected_setting_refusal_and_disconnect(self):
        host = self.serve(*self.ARGS)
        first = serial.serial_for_url(host.url("COM1"), baudrate=115200, timeout=1)
        try:
            self.assertIn("[info] COM1: client 127.0.0.1:", host.await_logged("connected (RFC 2217)"))
            with self.assertRaises(ValueError):
                first.baudrate = 230400
            self.assertIn("[warning] COM1: client 127.0.0.1:",
                          host.await_logged("asked for 230400 baud; refused, 115200 stays"))
            # pyserial keeps the refused rate and sends it again with every
            # change until the program sets one the port takes.
            first.baudrate = 57600
            first.rtscts = True
            first.write(b"after")
            self.assertEqual(read_exactly(first, 5), b"after")

            second = serial.serial_for_url(host.url("COM1"), baudrate=115200, timeout=1)
            try:
                text = b""
                while b"\n" not in text:
                    chunk = second.read(100)
                    self.assertTrue(chunk, "the refused client read nothing")
                    text += chunk
                self.assertIn(b"COM1 is already served to another client", text)
            finally:
                second.close()
            host.await_logged("[warning] COM1: refused RFC 2217 client 127.0.0.1:", "already served")
        finally:
            first.close()
        host.await_logged("[info] COM1: client 127.0.0.1:", "left; DTR and RTS dropped")

    def test_levels_and_the_journal(self):
        host = self.serve(*self.ARGS, "--log-level", "warning")
        with serial.serial_for_url(host.url("COM1"), baudrate=115200, timeout=1) as port:
            with self.assertRaises(ValueError):
                port.baudrate = 230400
            host.await_logged("[warning]", "230400")
        self.assertIsNone(host.logged("connected"), "an info line at level warning")

        journal = self.serve(*self.ARGS, "--log", "journal")
        with serial.serial_for_url(journal.url("COM1"), baudrate=115200, timeout=1) as port:
            port.write(b"j")
            self.assertEqual(read_exactly(port, 1), b"j")
        self.assertIsNone(journal.logged("connected"), "the journal's lines went to stderr")

        self.assertRefused(run(*self.ARGS, "--log-level", "loud"), "--log-level loud")
        self.assertRefused(run(*self.ARGS, "--log", "/tmp/file"), "--log /tmp/file")


class UnreadLog(Case):
    def test_a_log_nobody_reads_never_holds_the_sessions_back(self):
        # stderr is a pipe the test never reads: once it is full, the lines
        # beyond are dropped, the sessions go on, and comhost still stops.
        process = subprocess.Popen([comhost_path(), "--line", "COM1=loop", "--unpaced", "--tcp", "COM1=0",
                                    "--rfc2217", "COM1=off", "--rfc2217", "COM2=off", "--log-level", "debug"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            address = None
            for line in process.stdout:
                found = re.match(r"  application side  raw TCP on (\S+)", line)
                if found:
                    address = found.group(1)
                if line.startswith("comhost: running"):
                    break
            self.assertIsNotNone(address)
            host, port = address.rsplit(":", 1)
            for round in range(1500):  # some 200 kB of log
                with socket.create_connection((host, int(port)), timeout=BOUND) as client:
                    client.sendall(b"%d" % round)
                    self.assertEqual(receive_exactly(client, len(b"%d" % round)), b"%d" % round)
                    # Gone once comhost has closed its end: a hang-up still
                    # on its way (a busy host) would find the next round
                    # refused as a second client.
                    client.shutdown(socket.SHUT_WR)
                    self.assertEqual(client.recv(1), b"")
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=BOUND), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()


class StatsReport(Case):
    def test_a_report_per_port_when_something_changed_and_on_request(self):
        host = self.serve("--line", "COM1=loop", "--unpaced", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off",
                          "--stats", "0.05")
        com1 = lambda: [line for line in list(host.output) if line.startswith("stats COM1:")]
        com2 = lambda: [line for line in list(host.output) if line.startswith("stats COM2:")]
        wait_until(lambda: com2(), "the first report of COM2")
        with serial.serial_for_url(host.url("COM1"), baudrate=57600, timeout=1) as port:
            port.write(b"report")
            self.assertEqual(read_exactly(port, 6), b"report")
            wait_until(lambda: any("to port 6 bytes, from port 6 bytes" in line and "client 127.0.0.1:" in line
                                   for line in com1()), "a report of the 6 bytes and the client")
        # The report that saw the echo: an earlier one may show the bytes on
        # their way (received by the chip, not yet passed on).
        line = next(line for line in com1() if "to port 6 bytes, from port 6 bytes" in line)
        for part in ("line 57600 8N1", "DTR RTS CTS DSR DCD", "chip sent 6, received 6 (0 not passed on)", "errors: parity 0, framing 0, overrun 0, break 0, "
                     "ring overflow 0", " since ", "rates to port ", " kB/s"):
            self.assertIn(part, line)
        wait_until(lambda: any("client not connected (1 served" in line for line in com1()),
                   "a report of the client gone")
        # Periods passed in which COM2 did not change: it was not reported again.
        self.assertEqual(len(com2()), 1, com2())
        host.process.send_signal(signal.SIGUSR1)
        wait_until(lambda: len(com2()) == 2, "the report asked for with SIGUSR1")


class LineFaults(Case):
    def test_faults_given_with_the_line_show_in_the_stats(self):
        for faults, shown in ((",break=1,seed=3", "break 5, ring overflow 0"),
                              (",drop=1", "dropped on the line 5")):
            with self.subTest(faults=faults):
                host = self.serve("--line", "COM1=loop" + faults, "--unpaced", "--rfc2217", "COM1=0",
                                  "--rfc2217", "COM2=off", "--stats", "0.05")
                com1 = lambda: [line for line in list(host.output) if line.startswith("stats COM1:")]
                with serial.serial_for_url(host.url("COM1"), baudrate=57600, timeout=1) as port:
                    port.write(b"noise")
                    wait_until(lambda: any(shown in line for line in com1()), "a report with " + shown)
                self.assertEqual(host.stop(), 0, "".join(host.log))

    def test_a_bad_fault_option_is_refused(self):
        self.assertRefused(run("--line", "COM1=null:COM2,ber=2"), "--line COM1=null:COM2,ber=2: ber=2: a probability")


class StatsPeriods(Case):
    def test_periods_that_would_spin_or_flood_are_refused(self):
        for period in ("nan", "inf", "-inf", "1e20", "0", "1e-9", "-1"):
            with self.subTest(period=period):
                self.assertRefused(run("--stats", period), "--stats " + period)


if __name__ == "__main__":
    unittest.main()
