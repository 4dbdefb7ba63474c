"""This machine's TCP ports as the tools see them; everything on loopback."""

import socket

LOOPBACK = "127.0.0.1"


def port_is_free(port, host=LOOPBACK):
    """Whether `port` of `host` can be bound now by a program that sets
    SO_REUSEADDR, so connections that are closing do not count."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((host, port))
        except OSError:
            return False
    return True
