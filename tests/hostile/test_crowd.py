"""64 clients connecting to one port at the same moment: exactly one is
served, every other one hears why it is refused (the first few refused after
the server's Telnet opening, the rest with the line alone)."""
import collections
import select
import socket
import time
import unittest

from comhost import BINARY, BOUND, COM_PORT_OPTION, DO, IAC, WILL, Comhost
from hostile import echo, refused_rfc2217, seeded, served_client, split

CLIENTS = 64
NEGOTIATE = bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT_OPTION])


class Crowd(unittest.TestCase):
    def setUp(self):
        self.host = Comhost("--line", "COM1=loop", "--unpaced", "--rfc2217", "COM1=0", "--rfc2217", "COM2=off")
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0, "comhost did not exit with 0"))

    def crowd(self, speak_first):
        """Connects CLIENTS sockets at once; the ones `speak_first` send their
        Telnet offers as soon as connected, as pyserial does; the others wait
        for the server, as a terminal program does."""
        rng = seeded("crowd")
        address = split(self.host.rfc2217["COM1"])
        sockets = []
        self.addCleanup(lambda: [sock.close() for sock in sockets])
        for _ in range(CLIENTS):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(address)
            sockets.append(sock)
        deadline = time.monotonic() + BOUND
        connecting = set(sockets)
        while connecting and time.monotonic() < deadline:
            _, writable, _ = select.select([], list(connecting), [], 0.5)
            for sock in writable:
                self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0, "a connection failed")
                connecting.discard(sock)
                if speak_first:
                    sock.send(NEGOTIATE)
        self.assertFalse(connecting, "{} of {} not connected within {} s".format(len(connecting), CLIENTS, BOUND))

        received = {sock: b"" for sock in sockets}
        ended = set()
        while len(ended) < CLIENTS - 1 and time.monotonic() < deadline:
            readable, _, _ = select.select([sock for sock in sockets if sock not in ended], [], [], 0.5)
            for sock in readable:
                try:
                    chunk = sock.recv(4096)
                except ConnectionResetError:
                    chunk = b""
                received[sock] += chunk
                if not chunk:
                    ended.add(sock)
        outcomes = collections.Counter(
            ("closed" if sock in ended else "open", received[sock][:48]) for sock in sockets)
        self.assertEqual(len(ended), CLIENTS - 1, "within {} s: {}".format(BOUND, outcomes))
        refusals = collections.Counter(refused_rfc2217("COM1", received[sock]) for sock in ended)
        print("crowd: refused {}".format(dict(refusals)), flush=True)
        # The first refusal finds none running: it is answered in Telnet.
        self.assertGreater(refusals["with Telnet"], 0, outcomes)

        # The one left is served: its port echoes through the loopback plug.
        served = next(sock for sock in sockets if sock not in ended)
        self.assertEqual(received[served][:1], bytes([IAC]), "the open connection heard no option offer")
        marker = bytes(rng.randrange(0xFF) for _ in range(64))
        served.setblocking(True)
        served.settimeout(BOUND)
        served.sendall((b"" if speak_first else NEGOTIATE) + marker)
        echoed = received[served]
        while marker not in echoed and time.monotonic() < deadline + BOUND:
            chunk = served.recv(4096)
            self.assertTrue(chunk, "the served client was closed")
            echoed += chunk
        self.assertIn(marker, echoed)
        for sock in sockets:
            sock.close()
        fresh = served_client(self.host.rfc2217["COM1"])
        echo(fresh, rng)
        fresh.close()

    def test_of_clients_that_speak_first_one_is_served_and_the_rest_refused(self):
        self.crowd(speak_first=True)

    # All 64 must fit the server's listen queue: beyond it the kernel drops a
    # handshake's last step, and a client that waits to be spoken to believes
    # itself connected and hears nothing.
    def test_of_clients_that_wait_for_the_server_one_is_served_and_the_rest_refused(self):
        self.crowd(speak_first=False)


if __name__ == "__main__":
    unittest.main()
