"""pyserial's rfc2217:// client through our gateway (comhost, COM1 closed by a
loopback plug) and through Debian's ser2net (serving a socat pty whose other
end echoes): throughput, whole-process CPU per MiB, the gateway's own cost
(comhost's CPU per MiB less the same transfer through the application API in
one process) and the median one-byte round trip. Prints a table; asserts
nothing."""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import serial

MIB = 1024 * 1024
UNPACED_BYTES = 8 * MIB
PACED_BYTES = 128 * 1024  # 11 s at 115200: the paced row moves less
ECHO_COUNT = 300
REPEAT = 2  # runs of the two rows subtracted for the gateway's own cost
BOUND = 30


def process_cpu(pid):
    """User plus system seconds of a process, from /proc."""
    with open("/proc/{}/stat".format(pid)) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tasks_cpu(pid, tids):
    total = 0.0
    for tid in tids:
        try:
            with open("/proc/{}/task/{}/stat".format(pid, tid)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def tasks(pid):
    return set(os.listdir("/proc/{}/task".format(pid)))


def loop_tasks(pid):
    """The gateway's event loop thread, by its name (none in a build without one)."""
    found = set()
    for tid in tasks(pid):
        try:
            with open("/proc/{}/task/{}/comm".format(pid, tid)) as comm:
                if comm.read().strip() == "gateway-loop":
                    found.add(tid)
        except OSError:
            pass
    return found


def pattern(size):
    block = bytes(range(256)) * 256
    return (block * (size // len(block) + 1))[:size]


def transfer(url, size, rtscts, opened=lambda: None):
    """Moves `size` bytes out and back; answers the seconds it took and what
    `opened` answered once the client was connected."""
    port = serial.serial_for_url(url, baudrate=115200, rtscts=rtscts, timeout=1)
    data = pattern(size)
    try:
        mark = opened()
        start = time.monotonic()
        writer = threading.Thread(target=lambda: [port.write(data[i:i + 65536]) for i in range(0, size, 65536)])
        writer.start()
        received = bytearray()
        deadline = time.monotonic() + max(BOUND, size / 5000)
        while len(received) < size and time.monotonic() < deadline:
            received += port.read(min(65536, size - len(received)))
        writer.join()
        seconds = time.monotonic() - start
        if mark is not None:
            mark["cpu"] = tasks_cpu(*mark["threads"]) - mark["cpu"]
    finally:
        port.close()
    if bytes(received) != data:
        raise RuntimeError("{}: {} of {} bytes came back{}".format(url, len(received), size,
                                                                    "" if len(received) != size else ", damaged"))
    return seconds, mark


def round_trip(url):
    port = serial.serial_for_url(url, baudrate=115200, timeout=2)
    trips = []
    try:
        for i in range(ECHO_COUNT):
            byte = bytes([i % 256])
            start = time.monotonic()
            port.write(byte)
            if port.read(1) != byte:
                raise RuntimeError(url + ": echo lost")
            trips.append(time.monotonic() - start)
    finally:
        port.close()
    return statistics.median(trips)


def raw_round_trip(url):
    """The same echo with a bare socket: no pyserial threads in the way."""
    host, port = url[len("rfc2217://"):].split("?")[0].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=BOUND) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(bytes([255, 251, 0, 255, 253, 0, 255, 251, 44]))  # WILL/DO BINARY, WILL COM-PORT-OPTION
        time.sleep(0.2)  # let the negotiation finish before timing
        sock.setblocking(False)
        try:
            while sock.recv(4096):
                pass
        except BlockingIOError:
            pass
        sock.setblocking(True)
        trips = []
        for i in range(ECHO_COUNT):
            byte = bytes([i % 255])
            start = time.monotonic()
            sock.sendall(byte)
            got = b""
            while byte not in got:  # a notification may come first
                got += sock.recv(64)
            trips.append(time.monotonic() - start)
    return statistics.median(trips)


def measure(pid, url, size, rtscts=True):
    """The serving process's CPU over the transfer, and that of the threads
    that appeared for the client's session (the gateway's, for comhost)."""
    before = tasks(pid)

    def opened():
        # The host threads the gateway runs on: those made for the session,
        # and its event loop when it has one.
        session = (pid, (tasks(pid) - before) | loop_tasks(pid))
        return {"threads": session, "cpu": tasks_cpu(*session)}

    cpu = process_cpu(pid)
    seconds, session = transfer(url, size, rtscts, opened)
    return {"bytes": size, "seconds": seconds, "cpu": process_cpu(pid) - cpu, "session_cpu": session["cpu"],
            "session_threads": len(session["threads"][1])}


def raw_transfer(pid, address, size):
    """Unpaced raw TCP out and back through the loopback plug, as fast as it goes."""
    host, port = address.rsplit(":", 1)
    data = pattern(size)
    cpu = process_cpu(pid)
    with socket.create_connection((host, int(port)), timeout=BOUND) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(0.2)  # the session purges what came before it
        start = time.monotonic()
        writer = threading.Thread(target=sock.sendall, args=(data,))
        writer.start()
        received = bytearray()
        while len(received) < size:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
        writer.join()
        seconds = time.monotonic() - start
    if bytes(received) != data:
        raise RuntimeError("raw TCP: {} of {} bytes came back".format(len(received), size))
    return {"bytes": size, "seconds": seconds, "cpu": process_cpu(pid) - cpu}


def threads_two_by_two():
    """comhost's host threads serving two ports to two clients."""
    process = subprocess.Popen([os.environ["COMHOST"], "--line", "COM1=loop", "--line", "COM2=loop", "--unpaced",
                                "--rfc2217", "COM1=0", "--rfc2217", "COM2=0"], stdout=subprocess.PIPE, text=True)
    addresses = []
    try:
        for line in process.stdout:
            found = re.search(r"application side  RFC 2217 on (\S+)", line)
            if found:
                addresses.append(found.group(1))
            if line.startswith("comhost: running"):
                break
        threading.Thread(target=process.stdout.read, daemon=True).start()
        clients = [serial.serial_for_url("rfc2217://" + address, baudrate=115200, timeout=1) for address in addresses]
        for client in clients:
            client.write(b"x")
            client.read(1)
        count = len(tasks(process.pid))
        for client in clients:
            client.close()
        return count
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=BOUND)


class Comhost:
    def __init__(self, *args):
        self.process = subprocess.Popen([os.environ["COMHOST"], "--line", "COM1=loop", "--rfc2217", "COM1=0",
                                         "--rfc2217", "COM2=off", *args], stdout=subprocess.PIPE, text=True)
        for line in self.process.stdout:
            found = re.search(r"application side  RFC 2217 on (\S+)", line)
            if found:
                self.url = "rfc2217://" + found.group(1)
            found = re.search(r"application side  raw TCP on (\S+)", line)
            if found:
                self.raw = found.group(1)
            if line.startswith("comhost: running"):
                break
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=BOUND)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ser2net:
    """ser2net with RFC 2217 on a socat pty whose other end echoes."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="gateway-bench-")
        tty = os.path.join(self.dir, "tty")
        self.echo = subprocess.Popen(["socat", "PTY,link={},rawer,echo=0".format(tty), "EXEC:cat"])
        deadline = time.monotonic() + BOUND
        while not os.path.exists(tty):
            if time.monotonic() > deadline:
                raise RuntimeError("socat made no pty")
            time.sleep(0.01)
        port = free_port()
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &bench\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,{}\n"
                    "  enable: on\n"
                    "  connector: serialdev,{},115200n81,local\n".format(port, tty))
        self.process = subprocess.Popen(["ser2net", "-n", "-c", config, "-P", os.path.join(self.dir, "pid")],
                                        stderr=subprocess.DEVNULL)
        # DTR and RTS cannot be set on a pty, and ser2net then leaves them
        # unanswered: pyserial is told not to wait for those answers.
        self.url = "rfc2217://127.0.0.1:{}?ign_set_control".format(port)
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("ser2net does not listen")
                time.sleep(0.05)

    def stop(self):
        for process in (self.process, self.echo):
            process.terminate()
            process.wait(timeout=BOUND)
        shutil.rmtree(self.dir, ignore_errors=True)


def api_reference(size):
    out = subprocess.run([os.environ["API_TRANSFER"], str(size)], capture_output=True, text=True, check=True)
    seconds, cpu = map(float, out.stdout.split())
    return {"bytes": size, "seconds": seconds, "cpu": cpu}


def api_round_trip():
    out = subprocess.run([os.environ["API_TRANSFER"], "--echo", str(ECHO_COUNT)], capture_output=True, text=True,
                         check=True)
    return float(out.stdout)


def row(label, result, trip=None, raw_trip=None):
    mib = result["bytes"] / MIB
    micros = lambda t: "{:.0f}".format(t * 1e6) if t is not None else "-"
    print("{:<46} {:>6.2f} {:>7.2f} {:>10.3f} {:>10} {:>10}".format(
        label, mib, mib / result["seconds"], result["cpu"] / mib, micros(trip), micros(raw_trip)))


def cheapest(runs):
    """The run with the least CPU: the machine is shared, and others' load only adds."""
    return min(runs, key=lambda run: run["cpu"])


def through_comhost(results, key, size, repeat, *args):
    host = Comhost(*args)
    try:
        results[key] = cheapest([measure(host.process.pid, host.url, size) for _ in range(repeat)])
        results[key + "_trip"] = round_trip(host.url)
        results[key + "_raw_trip"] = raw_round_trip(host.url)
    except (OSError, RuntimeError, serial.SerialException) as failure:
        print("comhost, {} row: not measured ({})".format(key, failure))
    finally:
        host.stop()


def main():
    results = {}
    through_comhost(results, "ours", UNPACED_BYTES, REPEAT, "--unpaced")
    through_comhost(results, "paced", PACED_BYTES, 1)
    # A raw client cannot set the line: its flow control is a start setting.
    host = Comhost("--unpaced", "--tcp", "COM1=0", "--settings", "COM1=115200,8N1,rtscts")
    try:
        results["raw"] = cheapest([raw_transfer(host.process.pid, host.raw, UNPACED_BYTES) for _ in range(REPEAT)])
    except (OSError, RuntimeError) as failure:
        print("comhost, raw TCP row: not measured ({})".format(failure))
    finally:
        host.stop()
    try:
        results["threads"] = threads_two_by_two()
    except (OSError, RuntimeError, serial.SerialException) as failure:
        print("comhost, thread count: not measured ({})".format(failure))
    results["api"] = cheapest([api_reference(UNPACED_BYTES) for _ in range(REPEAT)])
    results["api_trip"] = api_round_trip()
    ser2net = None
    try:
        ser2net = Ser2net()
        results["ser2net"] = measure(ser2net.process.pid, ser2net.url, UNPACED_BYTES, rtscts=False)
        results["ser2net_trip"] = round_trip(ser2net.url)
        results["ser2net_raw_trip"] = raw_round_trip(ser2net.url)
    except (OSError, RuntimeError, serial.SerialException) as failure:
        print("ser2net: not measured ({})".format(failure))
    finally:
        if ser2net is not None:
            ser2net.stop()

    print("pyserial rfc2217:// client, data out and back through a loopback (echo); RTS/CTS on comhost's")
    print("loopback plug; none on ser2net's pty, which has no modem lines (and no pacing)")
    print("CPU is the serving process's whole user+system time; a trip is one byte out and back, median of {},"
          .format(ECHO_COUNT))
    print("through pyserial and through a bare socket")
    print()
    print("{:<46} {:>6} {:>7} {:>10} {:>10} {:>10}".format("path", "MiB", "MiB/s", "CPU s/MiB", "trip us",
                                                          "raw us"))
    for key, label in [("ours", "comhost gateway, unpaced"), ("paced", "comhost gateway, paced 115200 (128 KiB only)"),
                       ("raw", "comhost raw TCP, bare socket, unpaced"),
                       ("api", "application API in one process, unpaced"),
                       ("ser2net", "ser2net on a socat echo pty")]:
        if key in results:
            row(label, results[key], results.get(key + "_trip"), results.get(key + "_raw_trip"))
    if "ours" not in results:
        return 1
    own = results["ours"]["cpu"] / (results["ours"]["bytes"] / MIB) - results["api"]["cpu"] / (
        results["api"]["bytes"] / MIB)
    print()
    print("gateway's host threads ({}: its loop, or its session threads): {:.3f} CPU s/MiB (the work of a session's "
          "port side on the machine's fibers is not in it)".format(results["ours"]["session_threads"],
                                                              results["ours"]["session_cpu"] / (results["ours"]["bytes"] / MIB)))
    print("gateway's own cost: {:.3f} CPU s/MiB (comhost unpaced less the application API, the cheaper of {} "
          "runs each{})".format(own, REPEAT, "; below what this host's noise resolves" if own <= 0 else ""))
    if "ser2net" in results:
        whole = results["ser2net"]["cpu"] / (results["ser2net"]["bytes"] / MIB)
        threads = results["ours"]["session_cpu"] / (results["ours"]["bytes"] / MIB)
        print("ser2net's whole cost: {:.3f} CPU s/MiB; the gateway's host threads / ser2net whole: {:.2f}; "
              "the gateway's own cost / ser2net whole: {:.2f}".format(whole, threads / whole if whole > 0 else float("inf"),
                                                                     own / whole if whole > 0 else float("inf")))
        if "raw" in results:
            raw = results["raw"]["bytes"] / MIB / results["raw"]["seconds"]
            theirs = results["ser2net"]["bytes"] / MIB / results["ser2net"]["seconds"]
            print("raw TCP through comhost / ser2net on its pty: {:.2f} (MiB/s)".format(raw / theirs))
    if "threads" in results:
        print("comhost's host threads serving 2 ports to 2 clients: {}".format(results["threads"]))
    extra = results["ours_raw_trip"] - results["api_trip"]
    print("round trip added by the gateway (bare socket, unpaced): {:.0f} us, so about {:.0f} us from the "
          "driver's ring to the wire; one character at 115200 is 87 us".format(extra * 1e6, extra / 2 * 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
