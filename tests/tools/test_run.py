"""tools/run.sh as a person runs it: the program against the virtual serial
line, its status passed on, its port argument used, and nothing left
behind."""

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LINK = ROOT / "build" / "run" / "vserial"
WAIT = 120  # the first run builds the program


def run_script(*args, **options):
    return subprocess.Popen(["bash", str(ROOT / "tools" / "run.sh"), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **options)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_keys_reach_the_far_end_and_the_status_is_the_programs():
    script = run_script()
    out, err = script.communicate(b"pqe", timeout=WAIT)
    assert script.returncode == 0, err.decode()
    assert b"turn =0.200\n" in out and b"turn =0.000\n" in out
    serial = [line for line in err.decode().splitlines() if line.startswith("[serial] ")]
    assert serial == ["[serial] 0.20000", "[serial] 0.00000"]
    assert not os.path.lexists(LINK)


def test_a_failing_program_fails_the_script_with_its_status():
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        script = run_script(str(port))
        out, err = script.communicate(b"v", timeout=WAIT)
    assert script.returncode == 255
    assert b"sockbind(): bind failed: Address already in use" in err
    assert not os.path.lexists(LINK)


def read_until(stream, text, deadline):
    seen = b""
    while text not in seen:
        assert time.monotonic() < deadline, f"no {text!r} in {seen[-500:]!r}"
        chunk = os.read(stream.fileno(), 4096)
        assert chunk, f"output ended before {text!r}: {seen[-500:]!r}"
        seen += chunk
    return seen


def test_the_port_argument_reaches_the_program_and_a_stop_leaves_nothing():
    port = free_port()
    script = run_script(str(port))
    try:
        script.stdin.write(b"v")
        script.stdin.close()
        deadline = time.monotonic() + WAIT
        read_until(script.stdout, b"Accepting connections...\n", deadline)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
            client.sendall(b"\xfdhi\xff")
            read_until(script.stdout, b"New Test String:hi 3\n", deadline)
            assert os.path.islink(LINK)
            script.send_signal(signal.SIGTERM)
            assert script.wait(WAIT) == 130
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    assert not os.path.lexists(LINK)
    # The program went with the line: nothing listens on its port.
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0
