"""A comhost process for the Python tests: started with its options, both of
its outputs read as they come (stdout: the table of what is served; stderr:
the log), where its ports are served read from the table, stopped with a
signal. Also the bounded waits and reads those tests share."""
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

BOUND = 20.0  # seconds any awaited state may take on a loaded machine


def comhost_path():
    path = os.environ.get("COMHOST")
    if not path:
        raise RuntimeError("COMHOST names the comhost binary to test")
    return path


def run(*args):
    """comhost run to its end with `args`: its exit code and both outputs."""
    return subprocess.run([comhost_path(), *args], capture_output=True, text=True, timeout=BOUND)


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


def receive_exactly(sock, count, bound=BOUND):
    """Receives `count` bytes from a socket with a timeout, failing after `bound` seconds."""
    data = bytearray()
    deadline = time.monotonic() + bound
    while len(data) < count:
        if time.monotonic() > deadline:
            raise AssertionError("{} of {} bytes within {} s".format(len(data), count, bound))
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed after {} of {} bytes".format(len(data), count))
        data += chunk
    return bytes(data)


class ComhostProcess:
    """One comhost process, started with `args`; its ports' application sides
    are in `rfc2217` and `raw` (name -> "host:port") and `pty` (name -> path),
    their start settings in `settings`; what it printed is in `output` and
    what it logged in `log`."""

    def __init__(self, *args):
        self.process = subprocess.Popen([comhost_path(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.output = []
        self.log = []
        self._lines = queue.Queue()
        threading.Thread(target=self._pump, args=(self.process.stdout, self.output, True), daemon=True).start()
        self._log_pump = threading.Thread(target=self._pump, args=(self.process.stderr, self.log, False), daemon=True)
        self._log_pump.start()
        self.rfc2217, self.raw, self.pty, self.settings = {}, {}, {}, {}
        port = None
        deadline = time.monotonic() + BOUND
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.stop()
                raise AssertionError("comhost did not start:\n" + "".join(self.output))
            if line is None:
                self.process.wait()
                self._log_pump.join(BOUND)  # the log's last lines
                raise AssertionError("comhost ended at start ({}):\n{}{}".format(
                    self.process.returncode, "".join(self.output), "".join(self.log)))
            if line.startswith("comhost: running"):
                return
            header = re.match(r"(COM\d+)  ", line)
            if header:
                port = header.group(1)
            for pattern, into in ((r"  application side  RFC 2217 on (\S+)$", self.rfc2217),
                                  (r"  application side  raw TCP on (\S+)", self.raw),
                                  (r"  application side  pty (\S+)", self.pty),
                                  (r"  start settings    (\S+)", self.settings)):
                found = re.match(pattern, line)
                if found:
                    into[port] = found.group(1)

    def _pump(self, stream, into, table):
        for line in stream:
            into.append(line)
            if table:
                self._lines.put(line)
        stream.close()
        if table:
            self._lines.put(None)

    def logged(self, *parts):
        """The first log line holding every one of `parts`, or None."""
        for line in list(self.log):
            if all(part in line for part in parts):
                return line
        return None

    def await_logged(self, *parts):
        wait_until(lambda: self.logged(*parts) is not None, "a log line with {}:\n{}".format(parts, "".join(self.log)))
        return self.logged(*parts)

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

    def connect_raw(self, port):
        host, tcp_port = self.raw[port].rsplit(":", 1)
        return socket.create_connection((host, int(tcp_port)), timeout=BOUND)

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
