"""COM1's application side as a pty, opened by pyserial like a serial device;
COM2, at the other end of the null-modem cable, over rfc2217://."""
import os
import pty
import random
import termios
import unittest

import serial

from comhost import ComhostTestCase, read_exactly, wait_until


def ptys_take_character_size_and_parity():
    """Some kernels refuse CS7 and PARENB on every pty (EINVAL)."""
    master, slave = pty.openpty()
    try:
        attributes = termios.tcgetattr(slave)
        attributes[2] = (attributes[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        return True
    except termios.error:
        return False
    finally:
        os.close(slave)
        os.close(master)


class PtyFrontEnd(ComhostTestCase):
    ARGS = ("--pty", "COM1", "--rfc2217", "COM2=0", "--unpaced")

    def setUp(self):
        self.tty = serial.Serial(self.host.pty["COM1"], baudrate=9600, timeout=1)
        self.addCleanup(self.tty.close)
        self.com2 = serial.serial_for_url(self.host.url("COM2"), baudrate=9600, timeout=1)
        self.addCleanup(self.com2.close)

    def seen_at_com2(self, sent, seen, what):
        """The pty takes a moment to pass a termios change on: send until it shows."""
        def arrived():
            self.tty.write(bytes([sent]))
            got = self.com2.read(1)
            return got == bytes([seen])
        wait_until(arrived, what, step=0)

    def test_bytes_travel_both_ways(self):
        rng = random.Random(11)
        data = bytes(rng.getrandbits(8) for _ in range(8192)) + bytes(range(256))
        self.tty.write(data)
        self.assertEqual(read_exactly(self.com2, len(data)), data)
        self.com2.write(data[::-1])
        self.assertEqual(read_exactly(self.tty, len(data)), data[::-1])

    @unittest.skipUnless(ptys_take_character_size_and_parity(), "this kernel's ptys refuse CS7 and PARENB")
    def test_character_size_and_parity_reach_the_port(self):
        self.seen_at_com2(0x41, 0x41, "8N1 at 9600 on both ends")
        self.tty.bytesize, self.tty.parity = serial.SEVENBITS, serial.PARITY_EVEN
        self.seen_at_com2(0x43, 0xC3, "COM1 at 7E1: its parity bit in COM2's bit 7")
        self.tty.parity = serial.PARITY_ODD
        self.seen_at_com2(0x41, 0xC1, "COM1 at 7O1")
        self.tty.bytesize, self.tty.parity = serial.EIGHTBITS, serial.PARITY_NONE
        self.seen_at_com2(0x41, 0x41, "back to 8N1")

    def test_speed_reaches_the_port(self):
        self.seen_at_com2(0x41, 0x41, "both ends at 9600")
        self.tty.baudrate = 19200
        wait_until(lambda: self.tty.write(b"A") and self.com2.read(1) not in (b"", b"A"),
                   "COM1 at 19200 garbled at COM2's 9600", step=0)
        self.com2.baudrate = 19200
        self.seen_at_com2(0x41, 0x41, "both at 19200")
        self.tty.stopbits = serial.STOPBITS_TWO
        self.seen_at_com2(0x41, 0x41, "two stop bits still read at the far end")


if __name__ == "__main__":
    unittest.main()
