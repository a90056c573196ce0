"""A comhost for the serving tests (tests/support/comhost_process.py): started
with its options, both of its outputs read as they come, stopped with SIGTERM."""
from comhost_process import (BOUND, ComhostProcess, comhost_path, read_exactly, receive_exactly, run,  # noqa: F401
                             wait_until)

IAC, SB, SE = 255, 250, 240

Served = ComhostProcess
