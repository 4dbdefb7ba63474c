"""The link client against a listener on loopback: what reaches the server,
what the client prints, how it ends, and its failures."""

import os
import select
import shutil
import socket
import struct
import subprocess
import threading
from pathlib import Path

import pytest

import link_client

CLIENT = Path(__file__).resolve().parents[2] / "tools" / "link_client.py"
WAIT = 30


class Listener:
    """Accepts one connection on loopback. `mode` "read" collects the bytes
    until the client ends; "reset" answers with a reset at once; "silent"
    accepts and never reads."""

    def __init__(self, mode="read"):
        self.mode = mode
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.received = bytearray()
        self.ending = None
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        # Waits in short steps, so that a test whose client never connects
        # can end the listener at once.
        while not select.select([self.server], [], [], 0.05)[0]:
            if self.release.is_set():
                self.ending = "no client"
                return
        connection, _ = self.server.accept()
        with connection:
            if self.mode == "reset":
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.mode == "silent":
                self.release.wait(WAIT)
            else:
                self._collect(connection)

    def _collect(self, connection):
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                self.ending = "reset"
                return
            if not chunk:
                self.ending = "end of stream"
                return
            self.received += chunk

    def finish(self):
        """What arrived and how the connection ended."""
        self.release.set()
        self.thread.join(WAIT)
        self.server.close()
        return bytes(self.received), self.ending


@pytest.fixture
def closed_port():
    """A port of loopback where nothing listens, held by a socket that is
    bound and never listens: a connection to it is refused, and no other
    process can bind it, let alone listen on it, while the test runs."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


@pytest.fixture
def listener():
    made = []

    def make(mode="read"):
        made.append(Listener(mode))
        return made[-1]

    yield make
    for each in made:
        each.finish()


def run_client(*args, stdin=b"", python="/usr/bin/python3"):
    return subprocess.run([python, str(CLIENT), *args], input=stdin, capture_output=True,
                          timeout=WAIT)


def frame(payload):
    return b"\xfd" + payload + b"\xff"


RAW = b"noise\xff\xfd\x00a\xfd\xff\xfd"


def interpreters():
    """Debian's python3 and the one first on PATH, when that is another."""
    found = ["/usr/bin/python3"]
    on_path = shutil.which("python3")
    if on_path and os.path.realpath(on_path) != os.path.realpath(found[0]):
        found.append(on_path)
    return found


@pytest.mark.parametrize("python", interpreters())
def test_frames_arrive_in_order_and_the_client_ends_orderly(listener, python):
    server = listener()
    result = run_client("--port", str(server.port), "abc", "", "h\u00e9llo w\u00f6rld",
                        python=python)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert result.stdout.decode().splitlines() == [
        'sent frame "abc" (3 payload bytes)',
        'sent frame "" (0 payload bytes)',
        'sent frame "h\u00e9llo w\u00f6rld" (13 payload bytes)',
    ]
    assert server.finish() == (
        frame(b"abc") + frame(b"") + frame("h\u00e9llo w\u00f6rld".encode()), "end of stream")


@pytest.mark.parametrize("args,stdin,expected,lines", [
    # Control characters go to the server as they are, but are escaped in
    # what the client prints.
    (["\x1b[2J"], b"", frame(b"\x1b[2J"), ['sent frame "\\x1b[2J" (4 payload bytes)']),
    (["--count", "3", "a", "b"], b"", (frame(b"a") + frame(b"b")) * 3,
     ['sent frame "a" (1 payload byte)', 'sent frame "b" (1 payload byte)'] * 3),
    (["--raw", "{file}"], b"", RAW, [f"sent {len(RAW)} raw bytes from {{file}}"]),
    (["--raw", "{file}", "--count", "2"], b"", RAW * 2,
     [f"sent {len(RAW)} raw bytes from {{file}}"] * 2),
    (["--raw", "-"], RAW, RAW, [f"sent {len(RAW)} raw bytes from standard input"]),
    # An empty file: the client connects and ends without a byte.
    (["--raw", "{empty}"], b"", b"", ["sent 0 raw bytes from {empty}"]),
    (["--raw", "-"], b"\xfd", b"\xfd", ["sent 1 raw byte from standard input"]),
    # The count ends the run long before the time does.
    (["--count", "4", "--seconds", "600", "x"], b"", frame(b"x") * 4,
     ['sent frame "x" (1 payload byte)'] * 4),
])
def test_what_is_sent_and_told(listener, tmp_path, args, stdin, expected, lines):
    files = {"file": tmp_path / "stream.bin", "empty": tmp_path / "empty.bin"}
    files["file"].write_bytes(RAW)
    files["empty"].write_bytes(b"")
    server = listener()
    fill = {name: str(path) for name, path in files.items()}
    result = run_client("--port", str(server.port), *[a.format(**fill) for a in args], stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [line.format(**fill) for line in lines]
    assert server.finish() == (expected, "end of stream")


def test_rate_caps_the_repetitions_within_the_time(listener):
    """At 20 a second for a quarter of a second at most 5 repetitions can
    start, and the first always does."""
    server = listener()
    result = run_client("--port", str(server.port), "--rate", "20", "--seconds", "0.25", "x")
    assert result.returncode == 0, result.stderr
    told = result.stdout.decode().splitlines()
    assert 1 <= len(told) <= 5
    assert set(told) == {'sent frame "x" (1 payload byte)'}
    assert server.finish() == (frame(b"x") * len(told), "end of stream")


def test_seconds_alone_repeats_until_the_time_is_up(listener):
    server = listener()
    result = run_client("--port", str(server.port), "--seconds", "2", "x")
    assert result.returncode == 0, result.stderr
    told = len(result.stdout.decode().splitlines())
    assert told > 1
    assert server.finish() == (frame(b"x") * told, "end of stream")


@pytest.mark.parametrize("args,status,message", [
    (["--port", "{closed}", "a"], 1, "connection refused"),
    (["--port", "{reset}", "--seconds", "60", "a"], 1, "connection reset by the server"),
    (["--port", "{reset}"], 2, "nothing to send"),
    (["--port", "{reset}", "--raw", "{missing}"], 2, "cannot read"),
    (["--port", "{reset}", "--raw", "-", "a"], 2, "not both"),
    (["--port", "0", "a"], 2, "argument --port: must be above 0"),
    (["--port", "65536", "a"], 2, "argument --port: not a TCP port"),
    (["--port", "ten", "a"], 2, "argument --port: not a number"),
    (["--count", "0", "a"], 2, "argument --count: must be above 0"),
    (["--count", "1.5", "a"], 2, "argument --count: not a number"),
    (["--rate", "-1", "a"], 2, "argument --rate: must be above 0"),
    (["--seconds", "0", "a"], 2, "argument --seconds: must be above 0"),
    (["--frobnicate", "a"], 2, "unrecognized arguments"),
])
def test_failures_are_one_line_and_a_status(listener, closed_port, tmp_path, args, status,
                                            message):
    server = listener("reset")
    fill = {"closed": closed_port, "reset": server.port, "missing": tmp_path / "missing"}
    result = run_client(*[a.format(**fill) for a in args])
    assert result.returncode == status
    errors = result.stderr.decode().splitlines()
    assert len(errors) == 1, errors
    assert errors[0].startswith("link_client.py: ")
    assert message in errors[0]


def test_a_server_that_does_not_read_makes_the_send_time_out(listener, tmp_path, monkeypatch,
                                                             capsys):
    server = listener("silent")
    chunk = tmp_path / "chunk.bin"
    chunk.write_bytes(bytes(1 << 20))
    monkeypatch.setattr(link_client, "TIMEOUT", 0.5)
    # Far more than the socket buffers of both ends can hold.
    status = link_client.main(["--port", str(server.port), "--raw", str(chunk), "--count", "500"])
    assert status == 1
    errors = capsys.readouterr().err.splitlines()
    assert errors == [
        f"{link_client.NAME}: sending to 127.0.0.1:{server.port}: timed out after 0.5 s"]


def test_a_closed_standard_output_stops_the_client_with_one_line(listener):
    server = listener()
    client = subprocess.Popen(["/usr/bin/python3", str(CLIENT), "--port", str(server.port),
                               "--count", "1000", "x"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    client.stdout.close()
    errors = client.stderr.read().decode().splitlines()
    assert client.wait(WAIT) == 1
    assert errors == ["link_client.py: standard output closed; stopped sending"]
    received, ending = server.finish()
    assert ending == "end of stream"
    assert received == frame(b"x") * (len(received) // 3)
