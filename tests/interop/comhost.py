"""Starts a comhost for a test (tests/support/comhost_process.py), reads where
its ports are served, stops it; a bare client of the com-port option."""
import socket
import time
import unittest

from comhost_process import BOUND, ComhostProcess, read_exactly, run, wait_until  # noqa: F401

Comhost = ComhostProcess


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
