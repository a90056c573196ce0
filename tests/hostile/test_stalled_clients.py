"""Clients that stop half-way: half-closed connections (the client shut its
sending side down) and a slowloris (a subnegotiation sent one byte at a time,
never finished). The built-in PC, COM1 and COM2 joined by the null-modem
cable; the port's other functions, the other port and comhost's stop go on
working around them."""
import socket
import threading
import unittest

from comhost import BOUND, COM_PORT_OPTION, IAC, SB, Comhost, RawClient
from hostile import (SET_BAUDRATE, SET_CONTROL, bare_socket, held, read_to_end, refused_rfc2217, seeded,
                     served_client, served_or_refused, settings, await_no_more_than, ask)

NOTIFY_MODEMSTATE_REPLY = 107
DTR_OFF, DTR_ON = b"\x09", b"\x08"
HALF_CLOSED = 10  # per port, beside the one served
DRIBBLE_PERIOD = 0.05  # seconds between the slowloris's bytes


def across(sender, receiver, data):
    """Sends `data` from one client's port to the other's over the cable."""
    sender.write(data)
    back = receiver.read_data(len(data))
    if back != data:
        raise AssertionError("{} bytes over the cable, {} differ".format(len(data),
                                                                          sum(a != b for a, b in zip(back, data))))


def half_closed(address):
    """A connection that shuts its sending side at once and stays open."""
    sock = bare_socket(address)
    sock.shutdown(socket.SHUT_WR)
    return sock


class StalledClients(unittest.TestCase):
    def setUp(self):
        self.host = Comhost("--unpaced", "--rfc2217", "COM1=0", "--rfc2217", "COM2=0")
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0, "comhost did not exit with 0"))
        self.rng = seeded(self.id())
        self.pid = self.host.process.pid
        self.baseline = held(self.pid)
        self.com2 = served_client(self.host.rfc2217["COM2"])
        self.addCleanup(self.com2.close)
        self.defaults = settings(self.com2)

    def assertPortWorksAfterwards(self):
        """COM1 serves a fresh client with its defaults, and data crosses the
        cable both ways."""
        com1 = served_client(self.host.rfc2217["COM1"])
        try:
            self.assertEqual(settings(com1), self.defaults)
            across(com1, self.com2, self.rng.randbytes(4096))
            across(self.com2, com1, self.rng.randbytes(4096))
        finally:
            com1.close()

    def test_half_closed_connections_hold_no_port_back(self):
        # A client that shuts its side after sending: what it sent reaches
        # the port before its session ends.
        last = RawClient(self.host.rfc2217["COM1"])
        last.await_reply(NOTIFY_MODEMSTATE_REPLY)
        words = self.rng.randbytes(4096)
        last.write(words)
        last.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(self.com2.read_data(len(words)), words)

        # More that shut their side at once, on both ports, all left open.
        crowd = [half_closed(self.host.rfc2217[port]) for port in ("COM1", "COM2") for _ in range(HALF_CLOSED)]
        try:
            for number, sock in enumerate(crowd):
                port = "COM1" if number < HALF_CLOSED else "COM2"
                said = served_or_refused(port, read_to_end(sock))
                if port == "COM2":  # COM1 may have served it, for as long as it took to see the end
                    self.assertNotEqual(said, "served", "half-closed connection to COM2")
            self.assertEqual(settings(self.com2), self.defaults)
            self.assertEqual(ask(self.com2, SET_BAUDRATE, b"\0\0\x4b\0"), b"\0\0\x4b\0")  # 19200
            self.assertEqual(ask(self.com2, SET_BAUDRATE, b"\0\0\x25\x80"), b"\0\0\x25\x80")
        finally:
            last.close()
            for sock in crowd:
                sock.close()
        self.assertPortWorksAfterwards()
        self.com2.close()
        await_no_more_than(self.pid, self.baseline, "after the half-closed connections")
        # And comhost stops with half-closed connections still open.
        left = [half_closed(self.host.rfc2217[port]) for port in ("COM1", "COM2")]
        try:
            self.assertEqual(self.host.stop(), 0, "comhost did not stop cleanly with half-closed connections")
        finally:
            for sock in left:
                sock.close()

    def dribble(self, client, stop, sent):
        """SET-BAUDRATE's start, then its value and more, a byte at a time;
        never an IAC, so never the end. `sent` counts the bytes."""
        rng = seeded("slowloris bytes")
        for byte in [IAC, SB, COM_PORT_OPTION, SET_BAUDRATE] + [rng.randrange(0xFF) for _ in range(1 << 16)]:
            try:
                client.sock.sendall(bytes([byte]))
            except OSError:
                return
            sent.release()
            if stop.wait(DRIBBLE_PERIOD):
                return

    def start_dribbling(self, client, count):
        """Starts a slowloris on `client`; returns once `count` bytes are out."""
        stop, sent = threading.Event(), threading.Semaphore(0)
        dribbler = threading.Thread(target=self.dribble, args=(client, stop, sent))
        dribbler.start()
        for _ in range(count):
            self.assertTrue(sent.acquire(timeout=BOUND), "the slowloris could not send")
        return stop, dribbler

    def test_a_slowloris_stalls_nothing_else(self):
        slow = RawClient(self.host.rfc2217["COM1"])
        self.addCleanup(slow.close)
        slow.await_reply(NOTIFY_MODEMSTATE_REPLY)
        slow.replies.clear()
        # Well into the subnegotiation: past the baud rate's four bytes.
        stop, dribbler = self.start_dribbling(slow, 4 + 8)
        try:
            # Its port's data and line changes still reach it ...
            across(self.com2, slow, self.rng.randbytes(4096))
            ask(self.com2, SET_CONTROL, DTR_OFF)
            slow.await_reply(NOTIFY_MODEMSTATE_REPLY)
            slow.replies.clear()
            ask(self.com2, SET_CONTROL, DTR_ON)
            slow.await_reply(NOTIFY_MODEMSTATE_REPLY)
            # ... another client of its port, the only one refused, hears why
            # after the server's Telnet opening ...
            with bare_socket(self.host.rfc2217["COM1"]) as refused:
                self.assertEqual(refused_rfc2217("COM1", read_to_end(refused)), "with Telnet")
            # ... and the other port answers.
            self.assertEqual(settings(self.com2), self.defaults)
        finally:
            stop.set()
            dribbler.join()
        slow.close()
        self.assertPortWorksAfterwards()

        # One more, still dribbling when comhost is stopped.
        late = RawClient(self.host.rfc2217["COM1"])
        late.await_reply(NOTIFY_MODEMSTATE_REPLY)
        stop, dribbler = self.start_dribbling(late, 4 + 2)
        try:
            self.assertEqual(self.host.stop(), 0, "comhost did not stop cleanly with a slowloris connected")
        finally:
            stop.set()
            dribbler.join()
            late.close()


if __name__ == "__main__":
    unittest.main()
