"""tools/run.sh as a person runs it: the program against the virtual serial
line, its status passed on, its port argument used, and nothing left
behind. It builds in a scratch directory, never in the user's build/run."""

import os
import select
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from ports import free_port

ROOT = Path(__file__).resolve().parents[2]
WAIT = 120  # the first run builds the program


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """The script's build directory, shared by the tests so that only the
    first one builds."""
    return tmp_path_factory.mktemp("run")


def group_alive(group):
    """Whether a process of the process group `group` still runs (zombies
    left to whoever adopted them do not count)."""
    for entry in Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rpartition(")")[2].split()
        except (OSError, ValueError):
            continue
        if fields and fields[0] != "Z" and int(fields[2]) == group:
            return True
    return False


def end_group(script):
    """Kills the script and everything it started: run.sh execs the virtual
    serial line, which starts the program, so killing the script alone
    would leave the program running."""
    try:
        os.killpg(script.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    script.wait()
    deadline = time.monotonic() + WAIT
    while group_alive(script.pid):
        assert time.monotonic() < deadline, f"process group {script.pid} outlived SIGKILL"
        time.sleep(0.05)


@pytest.fixture
def run_script(build):
    """Factory: run_script(*args) starts run.sh in a session of its own; at
    the end, passed or failed, its whole process group is ended."""
    started = []

    def start(*args):
        script = subprocess.Popen(["bash", str(ROOT / "tools" / "run.sh"), *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True,
                                  env={**os.environ, "SETPOINT_RUN_BUILD": str(build)})
        started.append(script)
        return script

    yield start
    for script in started:
        end_group(script)
        for stream in (script.stdin, script.stdout, script.stderr):
            stream.close()


@pytest.fixture
def link(build):
    return build / "vserial"


def test_keys_reach_the_far_end_and_the_status_is_the_programs(run_script, link):
    script = run_script()
    out, err = script.communicate(b"pqe", timeout=WAIT)
    assert script.returncode == 0, err.decode()
    assert b"turn =0.200\n" in out and b"turn =0.000\n" in out
    serial = [line for line in err.decode().splitlines() if line.startswith("[serial] ")]
    assert serial == ["[serial] 0.20000", "[serial] 0.00000"]
    assert not os.path.lexists(link)


def test_a_failing_program_fails_the_script_with_its_status(run_script, link):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        script = run_script(str(port))
        out, err = script.communicate(b"v", timeout=WAIT)
    assert script.returncode == 255
    assert b"sockbind(): bind failed: Address already in use" in err
    assert not os.path.lexists(link)


def read_until(stream, text, deadline):
    seen = b""
    while text not in seen:
        # Waits no longer than the deadline even when no output comes at all.
        readable, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        assert readable, f"no {text!r} in {seen[-500:]!r}"
        chunk = os.read(stream.fileno(), 4096)
        assert chunk, f"output ended before {text!r}: {seen[-500:]!r}"
        seen += chunk
    return seen


def test_the_port_argument_reaches_the_program_and_a_stop_leaves_nothing(run_script, link):
    port = free_port()
    script = run_script(str(port))
    script.stdin.write(b"v")
    script.stdin.close()
    deadline = time.monotonic() + WAIT
    read_until(script.stdout, b"Accepting connections...\n", deadline)
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        client.sendall(b"\xfdhi\xff")
        read_until(script.stdout, b"New Test String:hi 3\n", deadline)
        assert os.path.islink(link)
        script.send_signal(signal.SIGTERM)
        assert script.wait(WAIT) == 130
    assert not os.path.lexists(link)
    # The program went with the line: nothing listens on its port.
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0
