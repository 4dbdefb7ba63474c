"""TCP ports for the tests and the benchmark, on loopback only."""

import socket
import time

from toolkit.ports import LOOPBACK
# Programs started at the same time by other tests may take a picked port
# first; this many losses in a row mean something else is wrong.
PORT_ATTEMPTS = 10


class PortTaken(Exception):
    """A program found its port taken when it came to bind it."""


def free_port(host=LOOPBACK):
    """Something else may take it before the caller binds it: start the
    program through `on_a_free_port`."""
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def on_a_free_port(start, host=LOOPBACK, attempts=PORT_ATTEMPTS):
    """`start(port)`; when it raises PortTaken the next free port is
    tried, up to `attempts` losses in a row."""
    lost = None
    for _ in range(attempts):
        try:
            return start(free_port(host))
        except PortTaken as error:
            lost = error
    raise PortTaken(f"{attempts} free ports in a row were taken when the program came to bind"
                    f" them{': ' + str(lost) if str(lost) else ''}")


def connect(port, timeout, source=LOOPBACK):
    """A client connected to `port` of loopback from address `source` (any
    127.x.y.z); raises ConnectionRefusedError when nothing listens."""
    return socket.create_connection((LOOPBACK, port), timeout=timeout,
                                    source_address=(source, 0))


def connect_when_listening(port, alive, timeout, attempt=None):
    """`attempt()` makes one try (default: a client on loopback).
    ConnectionRefusedError, saying which, when the program ended first
    or nothing listened within `timeout` seconds."""
    attempt = attempt or (lambda: connect(port, timeout))
    started = time.monotonic()
    while True:
        try:
            return attempt()
        except ConnectionRefusedError:
            waited = time.monotonic() - started
            if not alive():
                raise ConnectionRefusedError(
                    f"the program ended after {waited:.1f} s without listening on port {port}"
                ) from None
            if waited > timeout:
                raise ConnectionRefusedError(
                    f"nothing listened on port {port} within {waited:.1f} s") from None
            time.sleep(0.01)
