"""Starts a comhost for a test, reads where its ports are served, stops it."""
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

BOUND = 20.0  # seconds any awaited state may take on a loaded machine


def comhost_path():
    path = os.environ.get("COMHOST")
    if not path:
        raise RuntimeError("COMHOST names the comhost binary to test")
    return path


def wait_until(condition, what, bound=BOUND, step=0.01):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not seen within {} s: {}".format(bound, what))
        time.sleep(step)


def read_exactly(port, count, bound=BOUND):
    """Reads `count` bytes from a pyserial port, failing after `bound` seconds."""
    data = bytearray()
    deadline = time.monotonic() + bound
    while len(data) < count:
        if time.monotonic() > deadline:
            raise AssertionError("{} of {} bytes within {} s".format(len(data), count, bound))
        data += port.read(count - len(data))
    return bytes(data)


class Comhost:
    """One comhost process, started with `args`; its ports' application
    sides are in `rfc2217` (name -> "host:port") and `pty` (name -> path)."""

    def __init__(self, *args):
        self.process = subprocess.Popen([comhost_path(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._pump, daemon=True).start()
        self.rfc2217 = {}
        self.pty = {}
        port = None
        deadline = time.monotonic() + BOUND
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.stop()
                raise AssertionError("comhost did not start:\n" + "".join(self.output))
            if line is None:
                raise AssertionError("comhost ended at start ({}):\n{}{}".format(
                    self.process.wait(), "".join(self.output), self.process.stderr.read()))
            if line.startswith("comhost: running"):
                return
            header = re.match(r"(COM\d+)  ", line)
            if header:
                port = header.group(1)
            served = re.match(r"  application side  RFC 2217 on (\S+)$", line)
            if served:
                self.rfc2217[port] = served.group(1)
            served = re.match(r"  application side  pty (\S+)", line)
            if served:
                self.pty[port] = served.group(1)

    def _pump(self):
        for line in self.process.stdout:
            self.output.append(line)
            self.lines.put(line)
        self.process.stdout.close()
        self.lines.put(None)

    def latest_stats(self, port):
        """The counters of the last --stats line printed for `port`, or None."""
        for line in reversed(list(self.output)):
            found = re.match(r"stats {}: to port (\d+) bytes, from port (\d+) bytes, line errors (\d+), "
                             r"overruns (\d+), breaks (\d+)".format(port), line)
            if found:
                keys = ("to_port", "from_port", "line_errors", "overruns", "breaks")
                return dict(zip(keys, map(int, found.groups())))
        return None

    def breaks_received(self, port):
        stats = self.latest_stats(port)
        return stats["breaks"] if stats else 0

    def url(self, port, options=""):
        return "rfc2217://" + self.rfc2217[port] + options

    def stop(self, how=signal.SIGTERM):
        """SIGTERM, as a user's kill would (or SIGINT, Ctrl-C); answers the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            return self.process.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("comhost did not stop on {}".format(signal.Signals(how).name))
        finally:
            self.process.stderr.close()


IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
BINARY, COM_PORT_OPTION = 0, 44
SET_CONTROL, SET_CONTROL_HARDWARE_FLOW = 5, 3


class RawClient:
    """A bare Telnet client of the com-port option, for what pyserial hides:
    a small socket receive buffer and reads only when the test makes them."""

    def __init__(self, address, receive_buffer=None):
        host, port = address.rsplit(":", 1)
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(BOUND)
        self.sock.connect((host, int(port)))
        self.sock.sendall(bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT_OPTION]))
        self.data = bytearray()
        self.replies = []  # com-port subnegotiations from the server: (code, value)
        self._pending = bytearray()

    def close(self):
        self.sock.close()

    def command(self, code, value=b""):
        self.sock.sendall(bytes([IAC, SB, COM_PORT_OPTION, code]) + value.replace(b"\xff", b"\xff\xff") +
                          bytes([IAC, SE]))

    def write(self, data):
        self.sock.sendall(data.replace(b"\xff", b"\xff\xff"))

    def receive(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("the server closed the connection")
        self._pending += chunk
        self._parse()

    def _parse(self):
        p = self._pending
        i = 0
        while i < len(p):
            if p[i] != IAC:
                end = p.find(IAC, i)
                end = len(p) if end < 0 else end
                self.data += p[i:end]
                i = end
                continue
            if i + 1 >= len(p):
                break
            if p[i + 1] == IAC:
                self.data.append(IAC)
                i += 2
            elif p[i + 1] == SB:
                end = p.find(bytes([IAC, SE]), i + 2)
                while end > 0 and p[i + 2:end].replace(b"\xff\xff", b"").endswith(b"\xff"):
                    end = p.find(bytes([IAC, SE]), end + 1)  # an IAC IAC right before SE
                if end < 0:
                    break
                body = bytes(p[i + 2:end]).replace(b"\xff\xff", b"\xff")
                if len(body) >= 2 and body[0] == COM_PORT_OPTION:
                    self.replies.append((body[1], body[2:]))
                i = end + 2
            elif p[i + 1] in (251, 252, 253, 254):
                if i + 2 >= len(p):
                    break
                i += 3
            else:
                i += 2
        del p[:i]

    def await_reply(self, code, bound=BOUND):
        deadline = time.monotonic() + bound
        while not any(reply[0] == code for reply in self.replies):
            if time.monotonic() > deadline:
                raise AssertionError("no reply {} within {} s".format(code, bound))
            self.receive()
        return next(value for c, value in self.replies if c == code)

    def read_data(self, count, bound=BOUND):
        deadline = time.monotonic() + bound
        while len(self.data) < count:
            if time.monotonic() > deadline:
                raise AssertionError("{} of {} bytes within {} s".format(len(self.data), count, bound))
            self.receive()
        data = bytes(self.data[:count])
        del self.data[:count]
        return data


class ComhostTestCase(unittest.TestCase):
    """Tests sharing one comhost started with ARGS, which must stop with 0."""
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.host = Comhost(*cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        assert cls.host.stop() == 0, "comhost did not exit with 0 on SIGTERM"
