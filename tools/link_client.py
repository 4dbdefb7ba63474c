#!/usr/bin/python3
"""Link client: sends framed texts or raw bytes to the link server.

    link_client.py [--host HOST] [--port PORT] [--raw FILE|-] [--count N]
                   [--rate PER_SECOND] [--seconds S] [TEXT ...]

Each TEXT becomes one frame, the byte 0xFD, the text's UTF-8 bytes and the
byte 0xFF; with --raw the bytes of FILE (or of standard input for '-') are
sent as they are. The whole stream goes out once, N times with --count, or
again and again for S seconds with --seconds; --rate caps how many times a
second it starts. One line on standard output tells each thing sent; then
the connection is closed in the orderly way (FIN, not a reset).

Exit status: 0 when everything was sent, 1 when the connection failed
(refused, reset, timed out, unknown host), 2 for a bad argument or an
unreadable file. A failure is one line on standard error.

Python's standard library only, so it runs wherever Python 3 does.
"""

import argparse
import os
import socket
import sys
import time

START, END = b"\xfd", b"\xff"
# How long a connect, or one send that the server does not take, may wait.
TIMEOUT = 10.0
NAME = os.path.basename(sys.argv[0]) or "link_client.py"


class Failure(Exception):
    """Ends the client with one line on standard error and a status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class Parser(argparse.ArgumentParser):
    """argparse that reports a bad argument in one line, no usage block."""

    def error(self, message):
        raise Failure(f"{message} (see --help)", 2)


def positive(kind):
    """An argparse type: a number of `kind` above 0."""
    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be above 0: {text!r}")
        return value
    return convert


def port_number(text):
    """An argparse type: a TCP port, 1 to 65535."""
    value = positive(int)(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"not a TCP port: {text!r}")
    return value


def parse(argv):
    """The options; raises Failure (status 2) for a bad command line."""
    parser = Parser(
        prog=NAME,
        description="Send 0xFD TEXT 0xFF frames, or raw bytes, to the link server.",
        epilog="Exit status: 0 sent, 1 connection failed, 2 bad argument.")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default 127.0.0.1)")
    parser.add_argument("--port", type=port_number, default=10001,
                        help="server port (default 10001)")
    parser.add_argument("--raw", metavar="FILE|-",
                        help="send the bytes of FILE (- for standard input) unframed")
    parser.add_argument("--count", type=positive(int), metavar="N",
                        help="send the whole stream N times")
    parser.add_argument("--rate", type=positive(float), metavar="PER_SECOND",
                        help="start at most this many repetitions a second")
    parser.add_argument("--seconds", type=positive(float), metavar="S",
                        help="repeat the stream for S seconds")
    parser.add_argument("texts", nargs="*", metavar="TEXT", help="one frame per text")
    options = parser.parse_args(argv)
    if options.raw is not None and options.texts:
        parser.error("give TEXT arguments or --raw, not both")
    if options.raw is None and not options.texts:
        parser.error("nothing to send: give TEXT arguments or --raw FILE")
    return options


def shown(text):
    """Quoted and escaped, so that what this client prints cannot steer the
    terminal."""
    out = []
    for char in text:
        if char in '"\\':
            out.append("\\" + char)
        elif char.isprintable():
            out.append(char)
        else:
            out.append(f"\\x{ord(char):02x}" if ord(char) < 0x100 else f"\\u{ord(char):04x}")
    return '"' + "".join(out) + '"'


def read_raw(source):
    """Failure (2) when the file cannot be read."""
    try:
        if source == "-":
            return sys.stdin.buffer.read(), "standard input"
        with open(source, "rb") as raw:
            return raw.read(), source
    except OSError as error:
        raise Failure(f"cannot read {source}: {error.strerror}", 2) from None


def bytes_counted(count, kind):
    return f"{count} {kind} byte" + ("" if count == 1 else "s")


def stream(options):
    """The bytes of one repetition and the lines that tell what they hold."""
    if options.raw is not None:
        data, origin = read_raw(options.raw)
        return data, [f"sent {bytes_counted(len(data), 'raw')} from {origin}"]
    payloads = [text.encode("utf-8", errors="surrogateescape") for text in options.texts]
    data = b"".join(START + payload + END for payload in payloads)
    lines = [f"sent frame {shown(text)} ({bytes_counted(len(payload), 'payload')})"
             for text, payload in zip(options.texts, payloads)]
    return data, lines


def repetitions(options):
    """Yields when each repetition may start, paced by the rate."""
    start = time.monotonic()
    done = 0
    while options.count is None or done < options.count:
        due = start + done / options.rate if options.rate else time.monotonic()
        if done > 0 and options.seconds is not None and due - start >= options.seconds:
            return
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        yield
        done += 1
        if options.count is None and options.seconds is None:
            return


def connect(host, port):
    """The connected socket; Failure (1) when there is none."""
    where = f"{host}:{port}"
    try:
        return socket.create_connection((host, port), timeout=TIMEOUT)
    except socket.gaierror as error:
        raise Failure(f"cannot find host {host}: {error.strerror}", 1) from None
    except OSError as error:
        raise Failure(f"cannot connect to {where}: {describe(error)}", 1) from None


def describe(error):
    """A socket failure in a few words."""
    if isinstance(error, socket.timeout):
        return f"timed out after {TIMEOUT:g} s"
    if isinstance(error, ConnectionRefusedError):
        return "connection refused (is the server listening?)"
    if isinstance(error, (ConnectionResetError, BrokenPipeError)):
        return "connection reset by the server"
    return error.strerror or str(error)


def run(options):
    """Sends the stream as the options say; Failure (1) when the link fails."""
    data, lines = stream(options)
    where = f"{options.host}:{options.port}"
    connection = connect(options.host, options.port)
    with connection:
        for _ in repetitions(options):
            try:
                connection.sendall(data)
            except OSError as error:
                raise Failure(f"sending to {where}: {describe(error)}", 1) from None
            for line in lines:
                print(line, flush=True)
        try:
            # FIN first: the server sees the end of the stream after every
            # byte that was sent, not a reset.
            connection.shutdown(socket.SHUT_WR)
        except OSError as error:
            raise Failure(f"closing the connection to {where}: {describe(error)}", 1) from None


def main(argv=None):
    try:
        run(parse(sys.argv[1:] if argv is None else argv))
    except Failure as failure:
        print(f"{NAME}: {failure}", file=sys.stderr)
        return failure.status
    except KeyboardInterrupt:
        print(f"{NAME}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # Standard output went away (a reader like "head" ended); the
        # socket's own failures never get here. Point stdout at nothing so
        # that the flush at exit does not fail once more.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print(f"{NAME}: standard output closed; stopped sending", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
