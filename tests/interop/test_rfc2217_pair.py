"""Two rfc2217:// clients on COM1 and COM2 of the built-in PC, joined by its
null-modem cable: what one end sets is seen at the other. Unpaced where the
line's timing is not what is tested."""
import hashlib
import random
import threading
import time
import unittest

import serial
from serial import rfc2217

from comhost import (SET_CONTROL, SET_CONTROL_HARDWARE_FLOW, ComhostTestCase, RawClient, read_exactly,
                     wait_until)

LINE_STATE_BREAK = 16


def received_for(sender, receiver, byte, bound=10):
    """What `receiver` gets for one `byte` sent by `sender`."""
    sender.write(bytes([byte]))
    return read_exactly(receiver, 1, bound=bound)[0]


class Pair(ComhostTestCase):
    ARGS = ("--rfc2217", "COM1=0", "--rfc2217", "COM2=0")

    def setUp(self):
        self.com1 = serial.serial_for_url(self.host.url("COM1"), baudrate=115200, timeout=1)
        self.addCleanup(self.com1.close)
        self.com2 = serial.serial_for_url(self.host.url("COM2"), baudrate=115200, timeout=1)
        self.addCleanup(self.com2.close)


class UnpacedPair(Pair):
    ARGS = Pair.ARGS + ("--unpaced", "--stats", "0.05")

    def test_both_ends_alike_carry_data_both_ways(self):
        for baud, size, parity, stop in [(9600, 7, serial.PARITY_EVEN, 1), (19200, 8, serial.PARITY_ODD, 2),
                                         (57600, 6, serial.PARITY_NONE, 1), (115200, 5, serial.PARITY_MARK, 1.5)]:
            with self.subTest(baud=baud, size=size, parity=parity, stop=stop):
                for port in (self.com1, self.com2):
                    port.baudrate, port.bytesize, port.parity, port.stopbits = baud, size, parity, stop
                mask = (1 << size) - 1
                message = bytes(range(0x20, 0x60))
                self.com1.write(message)
                self.assertEqual(read_exactly(self.com2, len(message)), bytes(b & mask for b in message))
                self.com2.write(message[::-1])
                self.assertEqual(read_exactly(self.com1, len(message)), bytes(b & mask for b in message[::-1]))

    def test_settings_changed_on_the_open_port_are_seen_at_the_far_end(self):
        # COM2 stays at 9600 8N1 and reads each character COM1 sends as eight
        # bits: what follows COM1's data bits (its parity bit, or the stop
        # bit's mark) shows up in bit 7.
        self.com2.baudrate = 9600
        self.com1.baudrate = 9600
        cases = [
            ("8N1", 8, serial.PARITY_NONE, 0x41, 0x41),
            ("7N1: the stop bit lands in bit 7", 7, serial.PARITY_NONE, 0x41, 0xC1),
            ("7E1, odd count of ones", 7, serial.PARITY_EVEN, 0x43, 0xC3),
            ("7E1, even count of ones", 7, serial.PARITY_EVEN, 0x41, 0x41),
            ("7O1, odd count of ones", 7, serial.PARITY_ODD, 0x43, 0x43),
            ("7O1, even count of ones", 7, serial.PARITY_ODD, 0x41, 0xC1),
            ("7M1", 7, serial.PARITY_MARK, 0x41, 0xC1),
            ("7S1", 7, serial.PARITY_SPACE, 0x43, 0x43),
        ]
        for label, size, parity, sent, seen in cases:
            with self.subTest(label):
                self.com1.bytesize, self.com1.parity = size, parity
                self.assertEqual(received_for(self.com1, self.com2, sent), seen)
        self.com1.bytesize, self.com1.parity = 8, serial.PARITY_NONE
        self.com1.stopbits = serial.STOPBITS_TWO
        self.assertEqual(received_for(self.com1, self.com2, 0x41), 0x41)
        self.com1.stopbits = serial.STOPBITS_ONE
        self.com1.baudrate = 19200
        self.assertNotEqual(received_for(self.com1, self.com2, 0x41), 0x41, "a rate twice the far end's")
        self.com2.baudrate = 19200
        self.assertEqual(received_for(self.com1, self.com2, 0x41), 0x41)

    def test_dtr_and_rts_are_seen_as_dsr_dcd_and_cts_at_the_far_end(self):
        for dtr, rts in [(False, False), (True, False), (True, True), (False, True), (True, True)]:
            self.com1.dtr = dtr
            self.com1.rts = rts
            wait_until(lambda: (self.com2.dsr, self.com2.cd, self.com2.cts) == (dtr, dtr, rts),
                       "COM2 sees DSR and DCD {}, CTS {}".format(dtr, rts))

    def test_a_break_sent_at_one_port_is_seen_at_the_other(self):
        before = self.host.breaks_received("COM2")
        self.com1.break_condition = True
        self.com1.break_condition = False
        wait_until(lambda: self.host.breaks_received("COM2") > before, "a break received by COM2's UART")
        self.com1.write(b"after the break")
        self.assertIn(b"after the break", read_exactly(self.com2, 16))

    # Known fault of the server: it sets the break bit only for CE_BREAK from
    # ClearCommError, and this driver reports a break as EV_BREAK alone.
    # Drop the mark once the server reports EV_BREAK (an unexpected success
    # fails the run).
    @unittest.expectedFailure
    def test_a_break_is_notified_to_the_client_that_asked(self):
        self.com2.rfc2217_send_subnegotiation(rfc2217.SET_LINESTATE_MASK, bytes([LINE_STATE_BREAK]))

        # The client cannot see when its mask took effect: break until the
        # notification comes.
        def break_notified():
            self.com1.break_condition = True
            self.com1.break_condition = False
            return self.com2._linestate & LINE_STATE_BREAK

        wait_until(break_notified, "NOTIFY-LINESTATE with the break bit at COM2", step=0.05)

    def test_a_client_that_reads_nothing_for_two_seconds_loses_nothing(self):
        for port in (self.com1, self.com2):
            port.rtscts = True
        rng = random.Random(7)
        data = bytes(rng.getrandbits(8) for _ in range(48 * 1024))  # about 4 s at 115200
        writer = threading.Thread(target=self.com1.write, args=(data,))
        writer.start()
        time.sleep(2)  # the slow client: COM2 reads nothing meanwhile
        received = read_exactly(self.com2, len(data), bound=60)
        writer.join()
        self.assertEqual(hashlib.sha256(received).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_a_client_whose_socket_fills_up_loses_nothing(self):
        # pyserial keeps reading its socket; this client does not, and its
        # receive buffer is small: the gateway stops reading COM2, whose
        # driver drops RTS, which stops COM1's transmitter, whose gateway
        # stops taking the writer's data.
        self.com1.close()
        self.com2.close()
        reader = RawClient(self.host.rfc2217["COM2"], receive_buffer=4096)
        self.addCleanup(reader.close)
        writer = RawClient(self.host.rfc2217["COM1"])
        self.addCleanup(writer.close)
        for client in (reader, writer):
            client.command(SET_CONTROL, bytes([SET_CONTROL_HARDWARE_FLOW]))
            self.assertEqual(client.await_reply(100 + SET_CONTROL), bytes([SET_CONTROL_HARDWARE_FLOW]))
        rng = random.Random(5)
        data = bytes(rng.getrandbits(8) for _ in range(256 * 1024))
        sender = threading.Thread(target=writer.write, args=(data,))
        sender.start()
        time.sleep(2)  # the reader takes nothing meanwhile
        received = reader.read_data(len(data), bound=120)
        sender.join()
        self.assertEqual(hashlib.sha256(received).hexdigest(), hashlib.sha256(data).hexdigest())


class PacedPair(Pair):
    # Known fault of the server: it carries out a command only after the
    # client data before it has been written to the port, so PURGE-DATA
    # waits behind the very data it should drop and pyserial gives up after
    # 3 s. Drop the mark once commands overtake pending data.
    @unittest.expectedFailure
    def test_purge_of_the_transmit_buffer_drops_what_was_not_sent(self):
        for port in (self.com1, self.com2):
            port.baudrate = 1200
        self.com1.write(b"x" * 2000)  # 17 s of line time
        wait_until(lambda: self.com2.in_waiting >= 5, "the first characters at COM2")
        self.com1.reset_output_buffer()
        self.com1.write(b"END")
        received = bytearray()
        wait_until(lambda: received.extend(self.com2.read(self.com2.in_waiting or 1)) or received.endswith(b"END"),
                   "END after the purge", bound=30)
        self.assertLess(len(received) - 3, 2000, "the purge dropped nothing")
        self.assertEqual(set(received[:-3]), {ord("x")})



if __name__ == "__main__":
    unittest.main()
