"""What the hostile-network tests share: a comhost's memory and descriptors
as /proc shows them, bare sockets that misbehave on purpose, and the port's
settings as a fresh RFC 2217 client reads them."""
import os
import random
import re
import select
import socket
import struct
import time

from comhost import BOUND, COM_PORT_OPTION, IAC, SB, SE, RawClient

MIB = 1024 * 1024
WILL, WONT, DO, DONT = 251, 252, 253, 254
NOP, GA = 241, 249  # the two-byte commands run from NOP to GA

# The com-port commands a client sends (the server answers with code + 100).
SIGNATURE, SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL = 0, 1, 2, 3, 4, 5
FLOWCONTROL_SUSPEND, FLOWCONTROL_RESUME, SET_LINESTATE_MASK, SET_MODEMSTATE_MASK, PURGE_DATA = 8, 9, 10, 11, 12

# What a fresh client asks to learn the port's settings without changing
# them: a zero baud rate, a zero format field and the SET-CONTROL questions.
SETTING_QUESTIONS = [
    ("baud rate", SET_BAUDRATE, b"\0\0\0\0"),
    ("data size", SET_DATASIZE, b"\0"),
    ("parity", SET_PARITY, b"\0"),
    ("stop size", SET_STOPSIZE, b"\0"),
    ("outbound flow", SET_CONTROL, b"\x00"),
    ("break", SET_CONTROL, b"\x04"),
    ("DTR", SET_CONTROL, b"\x07"),
    ("RTS", SET_CONTROL, b"\x0a"),
    ("inbound flow", SET_CONTROL, b"\x0d"),
]


def sanitized():
    """True when comhost is a sanitizer build: its resident memory is then the
    sanitizer's shadow and quarantine, not comhost's own, and is not judged."""
    return bool(os.environ.get("COMHOST_SANITIZER"))


def counted(normal, under_thread_sanitizer):
    """A test's count: the thread-sanitizer build runs many times slower, so it
    gets a smaller share of the same work (the address sanitizer's build keeps
    the whole of it)."""
    return under_thread_sanitizer if os.environ.get("COMHOST_SANITIZER") == "thread" else normal


def resident_kib(pid):
    with open("/proc/{}/status".format(pid)) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process {}".format(pid))


def descriptors(pid):
    return len(os.listdir("/proc/{}/fd".format(pid)))


def threads(pid):
    return len(os.listdir("/proc/{}/task".format(pid)))


def split(address):
    host, port = address.rsplit(":", 1)
    return host, int(port)


def bare_socket(address, timeout=BOUND, receive_buffer=None):
    """A TCP connection that says nothing of its own."""
    host, port = split(address)
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    try:
        sock.connect((host, port))
    except OSError:
        sock.close()
        raise
    return sock


def abort(sock):
    """Closes with a reset, as a killed client's kernel does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_to_end(sock, bound=BOUND):
    """Everything the server sends before it closes the connection."""
    deadline = time.monotonic() + bound
    received = b""
    while True:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            raise AssertionError("the connection was not closed within {} s; got {!r}".format(bound, received))
        except ConnectionResetError:
            return received
        if not chunk:
            return received
        received += chunk


def refusal(port):
    """The line a client gets when the port is already served to another."""
    return "{} is already served to another client\r\n".format(port).encode()


REFUSED = re.compile(rb"COM\d+ is already served to another client\r\n")


def telnet_split(stream):
    """What a Telnet peer sent, taken apart: its commands in order (each as
    the wire carried it) and its data, with IAC IAC as one 0xFF. Anything
    that is not Telnet fails: a command cut off at the end, an IAC other
    than IAC or SE inside a subnegotiation, an IAC SE outside one, an IAC
    before a byte that is no command."""
    commands, data = [], bytearray()
    i = 0
    while i < len(stream):
        if stream[i] != IAC:
            data.append(stream[i])
            i += 1
            continue
        if i + 1 >= len(stream):
            raise AssertionError("an IAC alone at the end of {!r}".format(stream))
        command = stream[i + 1]
        if command == IAC:
            data.append(IAC)
            i += 2
        elif command in (WILL, WONT, DO, DONT):
            if i + 2 >= len(stream):
                raise AssertionError("a negotiation cut off at the end of {!r}".format(stream))
            commands.append(bytes(stream[i:i + 3]))
            i += 3
        elif command == SB:
            end = i + 2
            while True:
                if end + 1 >= len(stream):
                    raise AssertionError("a subnegotiation not ended in {!r}".format(stream))
                if stream[end] != IAC:
                    end += 1
                elif stream[end + 1] == IAC:
                    end += 2
                elif stream[end + 1] == SE:
                    end += 2
                    break
                else:
                    raise AssertionError("IAC {} inside a subnegotiation in {!r}".format(stream[end + 1], stream))
            if end == i + 4:
                raise AssertionError("a subnegotiation without an option in {!r}".format(stream))
            commands.append(bytes(stream[i:end]))
            i = end
        elif NOP <= command <= GA:
            commands.append(bytes(stream[i:i + 2]))
            i += 2
        else:
            raise AssertionError("IAC {} is no Telnet command, in {!r}".format(command, stream))
    return commands, bytes(data)


def offers_first(received):
    """True when a Telnet server's first bytes are an offer (WILL or DO)."""
    return received[:1] == bytes([IAC]) and received[1:2] in (bytes([WILL]), bytes([DO]))


def refused_rfc2217(port, received):
    """Checks all that a refused client of an RFC 2217 port heard until the
    server closed: the server's Telnet opening, then its refusal line as
    data, exactly (answers to what the client sent may follow it). Answers
    "with Telnet", or "bluntly" where the server had more refusals running
    than it answers in Telnet and sent the line alone."""
    commands, data = telnet_split(received)
    if data != refusal(port):
        raise AssertionError("{} refused with data {!r} (all of it {!r})".format(port, data, received))
    if not commands:
        return "bluntly"
    if not offers_first(received):
        raise AssertionError("{} refused with data before its Telnet offers: {!r}".format(port, received))
    return "with Telnet"


def served_or_refused(port, received):
    """What a connection to an RFC 2217 port heard until it ended (the client
    shut its side, which ends a served session too): "served" when it is
    Telnet and its data holds no refusal; else how it was refused, checked
    as refused_rfc2217 checks it."""
    commands, data = telnet_split(received)
    if commands and offers_first(received) and b"already served" not in data:
        return "served"
    return refused_rfc2217(port, received)


def served_client(address, bound=BOUND):
    """A RawClient the server serves: one that was refused because the last
    client's session is still ending tries again, within `bound`. A refused
    client's opening is answered too; the purge of the transmit side that
    ends pyserial's opening has the refusal line sent before the answer to
    any later question."""
    deadline = time.monotonic() + bound
    while True:
        client = None
        try:
            client = RawClient(address)
            client.command(PURGE_DATA, b"\x02")
            client.await_reply(PURGE_DATA + 100, bound=max(0.0, deadline - time.monotonic()))
            client.command(SET_BAUDRATE, b"\0\0\0\0")
            client.await_reply(SET_BAUDRATE + 100, bound=max(0.0, deadline - time.monotonic()))
            if REFUSED.search(client.data):
                raise AssertionError("refused")
            client.replies.clear()
            return client
        except (AssertionError, OSError) as failure:
            # A refusal closes a connection that has sent something with a
            # reset, which may overtake the refusal line: any ending counts.
            said = bytes(client.data) if client else b""
            if client:
                client.close()
            if time.monotonic() > deadline:
                raise AssertionError("{} not served within {} s; last it said {!r} ({})".format(
                    address, bound, said, failure))
            time.sleep(0.01)


def ask(client, code, value):
    """The server's answer to one com-port command."""
    client.replies.clear()
    client.command(code, value)
    return client.await_reply(code + 100)


def settings(client):
    """The port's settings as the server reports them: name -> answer."""
    return {name: ask(client, code, value) for name, code, value in SETTING_QUESTIONS}


def echo(client, rng, size=256):
    """Sends `size` random bytes through a port with a loopback plug and checks
    that the same come back."""
    data = rng.randbytes(size)
    client.write(data)
    back = client.read_data(size)
    if back != data:
        raise AssertionError("{} bytes sent through the loop, {} differ".format(
            size, sum(a != b for a, b in zip(back, data))))


def await_marker(client, marker, bound=BOUND):
    """Reads until `marker` has arrived whole, after whatever came first (the
    line may still deliver what an earlier client's bytes caused), and drops
    all of it."""
    deadline = time.monotonic() + bound
    while marker not in client.data:
        if time.monotonic() > deadline:
            raise AssertionError("{} bytes sent, not received whole within {} s".format(len(marker), bound))
        client.receive()
    client.data.clear()


def subnegotiation(code, value=b""):
    """One com-port command as the wire carries it (IAC doubled inside)."""
    return (bytes([IAC, SB, COM_PORT_OPTION, code]) + value.replace(b"\xff", b"\xff\xff") +
            bytes([IAC, SE]))


def pump(sock, data, bound=BOUND):
    """Sends `data` while reading and discarding what the server sends, so
    that neither side's buffers fill with the other waiting. Stops early,
    quietly, when the server closes the connection (input it ends a session
    on). True when all of it was sent."""
    sock.setblocking(False)
    deadline = time.monotonic() + bound
    view = memoryview(data)
    try:
        while view:
            if time.monotonic() > deadline:
                raise AssertionError("{} bytes not taken within {} s".format(len(view), bound))
            readable, writable, _ = select.select([sock], [sock], [], 0.5)
            if readable and not sock.recv(65536):
                return False
            if writable:
                view = view[sock.send(view[:65536]):]
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False
    finally:
        sock.setblocking(True)


def seeded(name):
    """The random source of one test: its seed is printed so a failure can be
    run again as it was (HOSTILE_SEED=n fixes it)."""
    seed = int(os.environ.get("HOSTILE_SEED", "2217"))
    print("{}: seed {}".format(name, seed), flush=True)
    return random.Random(seed)


def await_no_more_than(pid, baseline, what, bound=BOUND):
    """Waits until comhost holds no more descriptors and threads than at
    `baseline` (a (descriptors, threads) pair) again."""
    deadline = time.monotonic() + bound
    while True:
        now = (descriptors(pid), threads(pid))
        if now[0] <= baseline[0] and now[1] <= baseline[1]:
            return
        if time.monotonic() > deadline:
            raise AssertionError("{}: comhost holds {} descriptors and {} threads {} s on, {} and {} before".format(
                what, now[0], now[1], bound, baseline[0], baseline[1]))
        time.sleep(0.02)


def held(pid):
    return descriptors(pid), threads(pid)
