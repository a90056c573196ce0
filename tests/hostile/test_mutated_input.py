"""Thousands of mutated com-port subnegotiations and random byte strings, in
sessions on both ports of a PC with loopback plugs: nothing crashes, and
after each session a fresh client finds the port at its defaults and
carrying data."""
import random
import threading
import unittest

from comhost import BINARY, COM_PORT_OPTION, DO, IAC, SB, SE, WILL, Comhost
from hostile import (FLOWCONTROL_RESUME, FLOWCONTROL_SUSPEND, PURGE_DATA, SET_BAUDRATE, SET_CONTROL,
                     SET_DATASIZE, SET_LINESTATE_MASK, SET_MODEMSTATE_MASK, SET_PARITY, SET_STOPSIZE, SIGNATURE,
                     abort, ask, await_marker, await_no_more_than, bare_socket, counted, held, pump, seeded,
                     served_client, settings, subnegotiation)

SESSIONS = counted(125, 15)  # per port
PER_SESSION = 40   # mutated subnegotiations, and as many random strings, in each
UNCHANGED = 4      # and commands as sent, so that most sessions change settings
NEGOTIATE = bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT_OPTION])

# Commands a client may send, each with values in and out of range.
COMMANDS = (
    [(SIGNATURE, b""), (SIGNATURE, b"a client"), (FLOWCONTROL_SUSPEND, b""), (FLOWCONTROL_RESUME, b"")] +
    [(SET_BAUDRATE, rate.to_bytes(4, "big")) for rate in (0, 1, 50, 300, 9600, 115200, 3000000, 0xFFFFFFFF)] +
    [(code, bytes([value])) for code in (SET_DATASIZE, SET_PARITY, SET_STOPSIZE) for value in range(10)] +
    [(SET_CONTROL, bytes([value])) for value in range(22)] + [(SET_CONTROL, b"\xff")] +
    [(code, bytes([value])) for code in (SET_LINESTATE_MASK, SET_MODEMSTATE_MASK) for value in (0, 0x10, 0xFF)] +
    [(PURGE_DATA, bytes([value])) for value in range(5)] +
    [(code, b"\x01") for code in (6, 7, 13, 99, 101, 112, 200, 255)]
)

# What a session sets first, so that going back to the defaults shows.
EVERYTHING_CHANGED = [
    (SET_BAUDRATE, b"\0\0\x01\x2c", b"\0\0\x01\x2c"),  # 300
    (SET_DATASIZE, b"\x07", b"\x07"),
    (SET_PARITY, b"\x03", b"\x03"),  # even
    (SET_STOPSIZE, b"\x02", b"\x02"),
    (SET_CONTROL, b"\x02", b"\x02"),  # XON/XOFF both ways (hardware flow would own RTS)
    (SET_CONTROL, b"\x05", b"\x05"),  # break on
    (SET_CONTROL, b"\x09", b"\x09"),  # DTR off
    (SET_CONTROL, b"\x0c", b"\x0c"),  # RTS off
]


def mutated(rng):
    """One command's wire form, changed in one to three ways."""
    wire = bytearray(subnegotiation(*rng.choice(COMMANDS)))
    for _ in range(rng.randrange(1, 4)):
        where = rng.randrange(len(wire) + 1)
        how = rng.randrange(8)
        if how == 0 and wire:  # a byte changed
            wire[min(where, len(wire) - 1)] = rng.randrange(256)
        elif how == 1:  # a Telnet byte slipped in
            wire[where:where] = bytes([rng.choice([IAC, SB, SE, 0, COM_PORT_OPTION, rng.randrange(256)])])
        elif how == 2 and wire:  # a byte lost
            del wire[min(where, len(wire) - 1)]
        elif how == 3:  # cut short: the subnegotiation never ends here
            del wire[where:]
        elif how == 4:  # a long value, past what any buffer for one expects
            wire[where:where] = rng.randbytes(rng.choice([16, 600, 5000]))
        elif how == 5:  # a piece repeated
            start = rng.randrange(len(wire) + 1)
            wire[where:where] = wire[start:start + rng.randrange(1, 8)]
        elif how == 6:  # another option's subnegotiation
            wire = bytearray(bytes([IAC, SB, rng.randrange(256)]) + bytes(wire[3:]))
        else:  # an IAC undoubled or doubled
            wire = bytearray(wire.replace(b"\xff\xff", b"\xff", 1) if rng.random() < 0.5 else
                             wire.replace(b"\xff", b"\xff\xff", 1))
    return bytes(wire)


class MutatedInput(unittest.TestCase):
    def setUp(self):
        self.host = Comhost("--line", "COM1=loop", "--line", "COM2=loop", "--unpaced", "--rfc2217", "COM1=0",
                            "--rfc2217", "COM2=0")
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0, "comhost did not exit with 0"))

    def check(self, port, rng, defaults, after):
        """A fresh client's view of `port`: its defaults, and data through the
        loopback plug. The data may come after bytes that the last session
        had handed to the port: COM2's installable handler still sends up to
        1330 queued bytes once the port is closed."""
        client = served_client(self.host.rfc2217[port])
        try:
            now = settings(client)
            if now != defaults:
                raise AssertionError("{} after {}: {} where the defaults are {}".format(port, after, now, defaults))
            marker = rng.randbytes(64)
            client.write(marker)
            await_marker(client, marker)
        finally:
            client.close()

    def sessions(self, port, rng, defaults, failures):
        try:
            for number in range(SESSIONS):
                sock = bare_socket(self.host.rfc2217[port])
                try:
                    parts = [mutated(rng) for _ in range(PER_SESSION)]
                    parts += [rng.randbytes(rng.randrange(1, 257)) for _ in range(PER_SESSION)]
                    parts += [subnegotiation(*rng.choice(COMMANDS)) for _ in range(UNCHANGED)]
                    rng.shuffle(parts)
                    if rng.random() < 0.8:
                        parts.insert(0, NEGOTIATE)
                    pump(sock, b"".join(parts))
                finally:
                    if rng.random() < 0.5:
                        abort(sock)
                    else:
                        sock.close()
                self.check(port, rng, defaults, "session {}".format(number))
        except (AssertionError, OSError) as failure:
            failures.append("{}: {}".format(port, failure))

    def test_no_input_crashes_comhost_or_outlives_its_session(self):
        rng = seeded("mutated input")
        pid = self.host.process.pid
        defaults = {}
        for port in ("COM1", "COM2"):
            client = served_client(self.host.rfc2217[port])
            defaults[port] = settings(client)
            # What a session changes is in force until it leaves.
            for code, value, answer in EVERYTHING_CHANGED:
                self.assertEqual(ask(client, code, value), answer, "{} command {} {!r}".format(port, code, value))
            client.close()
            self.check(port, rng, defaults[port], "a session that changed everything")
        baseline = held(pid)

        failures = []
        workers = [threading.Thread(target=self.sessions,
                                    args=(port, random.Random(rng.randrange(1 << 32)), defaults[port], failures))
                   for port in ("COM1", "COM2")]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.assertEqual(failures, [])
        self.assertIsNone(self.host.process.poll(), "comhost ended")
        await_no_more_than(pid, baseline, "after the sessions")


if __name__ == "__main__":
    unittest.main()
