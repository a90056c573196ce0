"""Thousands of connections that come and go at once, in every way a careless
or hostile client has, while a normal client on the same server works."""
import random
import socket
import threading
import time
import unittest

from comhost import Comhost
from hostile import (MIB, abort, await_no_more_than, bare_socket, counted, echo, held, read_to_end, resident_kib,
                     sanitized, seeded, served_client, served_or_refused, settings)

CONNECTIONS = counted(6000, 2000)
WORKERS = 8
COM2_SHARE = 0.2
FLOOD_BOUND = 40  # seconds for the whole flood, many times what it takes


class ConnectionFlood(unittest.TestCase):
    def setUp(self):
        self.host = Comhost("--line", "COM1=loop", "--line", "COM2=loop", "--unpaced", "--rfc2217", "COM1=0",
                            "--rfc2217", "COM2=0")
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0, "comhost did not exit with 0"))

    def flood(self, rng, count, failures, outcomes, lock):
        """`count` connections to COM1 (served to the normal client, so each is
        refused) and COM2 (free: one of them at a time is served)."""
        for _ in range(count):
            # COM2's share is small: each of its sessions opens the port, which
            # takes longer than a refusal.
            port = "COM2" if rng.random() < COM2_SHARE else "COM1"
            address = self.host.rfc2217[port]
            how = rng.choice(["close", "reset", "read", "talk", "half-close"])
            try:
                sock = bare_socket(address)
                try:
                    if how == "talk":
                        sock.sendall(rng.randbytes(rng.randrange(1, 64)))
                    if how == "half-close":
                        sock.shutdown(socket.SHUT_WR)
                    said = None
                    if how in ("read", "half-close"):
                        # What the server says first, then the client's end: a
                        # served session ends with it, and a refused client
                        # that is still waiting for its refusal hears it at once.
                        first = sock.recv(4096)
                        if how == "read":
                            sock.shutdown(socket.SHUT_WR)
                        said = served_or_refused(port, first + read_to_end(sock))
                finally:
                    if how == "reset":
                        abort(sock)
                    else:
                        sock.close()
                if said is None:
                    continue
                if port == "COM1" and said == "served":
                    raise AssertionError("COM1 served a second client beside the normal one")
                with lock:
                    outcomes[(port, said)] = outcomes.get((port, said), 0) + 1
            except (AssertionError, OSError) as failure:
                with lock:
                    failures.append("{} connection ({}): {}".format(port, how, failure))
                return

    def test_a_normal_client_works_through_a_flood_and_nothing_stays_behind(self):
        rng = seeded("flood")
        pid = self.host.process.pid
        normal = served_client(self.host.rfc2217["COM1"])
        self.addCleanup(normal.close)
        before = settings(normal)
        echo(normal, rng)
        baseline = held(pid)
        memory = resident_kib(pid)

        failures, outcomes, lock = [], {}, threading.Lock()
        workers = [threading.Thread(target=self.flood,
                                    args=(random.Random(rng.randrange(1 << 32)), CONNECTIONS // WORKERS,
                                          failures, outcomes, lock))
                   for _ in range(WORKERS)]
        for worker in workers:
            worker.start()
        rounds = 0
        deadline = time.monotonic() + FLOOD_BOUND
        while any(worker.is_alive() for worker in workers) and time.monotonic() < deadline:
            echo(normal, rng)  # each round bounded: it fails if the flood starves the client
            rounds += 1
            time.sleep(0.005)  # leave the flood's threads the interpreter
        for worker in workers:
            worker.join(max(0.0, deadline - time.monotonic()))
        self.assertFalse(any(worker.is_alive() for worker in workers),
                         "{} connections not made within {} s".format(CONNECTIONS, FLOOD_BOUND))
        print("flood: {} echo rounds during {} connections; outcomes {}".format(rounds, CONNECTIONS, outcomes))

        self.assertEqual(failures, [])
        self.assertGreater(rounds, 0)
        self.assertGreater(outcomes.get(("COM1", "with Telnet"), 0) + outcomes.get(("COM1", "bluntly"), 0), 0,
                           "no refusal was read")
        self.assertEqual(settings(normal), before)
        echo(normal, rng, size=4096)
        await_no_more_than(pid, baseline, "after the flood")
        if not sanitized():
            self.assertLess(resident_kib(pid) - memory, 8 * MIB // 1024, "comhost grew during the flood")
        # The port the flood took turns at is free and works.
        other = served_client(self.host.rfc2217["COM2"])
        self.addCleanup(other.close)
        echo(other, rng, size=4096)


if __name__ == "__main__":
    unittest.main()
