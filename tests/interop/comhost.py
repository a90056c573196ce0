"""Starts a comhost for a test, reads where its ports are served, stops it."""
import os
import queue
import re
import signal
import subprocess
import threading
import time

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
