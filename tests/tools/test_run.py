"""tools/run.sh as a person runs it: the program against the virtual serial
line, its status passed on, its port argument used, the terminal left as it
was and nothing left behind, however it ends. It builds in a scratch
directory, never in the user's build/run."""

import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from ports import PortTaken, on_a_free_port
from signal_defaults import restore_ending_signals
from terminal_session import TerminalSession, process_group_alive

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "run.sh"
WAIT = 120  # the first run builds the program
BIND_FAILED = b"sockbind(): bind failed: Address already in use"


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """The script's build directory, shared by the tests so that only the
    first one builds."""
    return tmp_path_factory.mktemp("run")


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
    while process_group_alive(script.pid):
        assert time.monotonic() < deadline, f"process group {script.pid} outlived SIGKILL"
        time.sleep(0.05)


@pytest.fixture
def run_script(build):
    """Factory: run_script(*args) starts run.sh in a session of its own; at
    the end, passed or failed, its whole process group is ended."""
    started = []

    def start(*args):
        script = subprocess.Popen(["bash", str(SCRIPT), *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True,
                                  preexec_fn=restore_ending_signals,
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
    assert BIND_FAILED in err
    assert not os.path.lexists(link)


def read_until_or_end(stream, text, deadline):
    """What `stream` gave up to and including `text`, or up to its end when
    it ends first; and whether it ended. Fails at the deadline."""
    seen = b""
    while text not in seen:
        # Waits no longer than the deadline even when no output comes at all.
        readable, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        assert readable, f"no {text!r} in {seen[-500:]!r}"
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            return seen, True
        seen += chunk
    return seen, False


def read_until(stream, text, deadline):
    seen, ended = read_until_or_end(stream, text, deadline)
    assert not ended, f"output ended before {text!r}: {seen[-500:]!r}"
    return seen


def listening(run_script, port, deadline):
    """run.sh started with `port`, its program waiting for a client. Raises
    PortTaken when the program found the port taken: where the tests share
    the machine's network, another job may take it after the pick."""
    script = run_script(str(port))
    script.stdin.write(b"v")
    script.stdin.close()
    seen, ended = read_until_or_end(script.stdout, b"Accepting connections...\n", deadline)
    if ended and script.wait(WAIT) == 255 and BIND_FAILED in script.stderr.read():
        raise PortTaken(f"port {port}")
    assert not ended, f"output ended before it listened: {seen[-500:]!r}"
    return script


def test_the_port_argument_reaches_the_program_and_a_stop_leaves_nothing(run_script, link):
    deadline = time.monotonic() + WAIT
    script, port = on_a_free_port(lambda port: (listening(run_script, port, deadline), port))
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        client.sendall(b"\xfdhi\xff")
        read_until(script.stdout, b"New Test String:hi 3\n", deadline)
        assert os.path.islink(link)
        script.send_signal(signal.SIGTERM)
        # Passed on to the program, which dies of it.
        assert script.wait(WAIT) == 128 + signal.SIGTERM
    assert not os.path.lexists(link)
    # The program went with the line: nothing listens on its port.
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0


def test_arguments_after_a_double_dash_reach_the_program_as_they_are(run_script):
    # The program's own --help, not the script's.
    script = run_script("--", "--help")
    out, _ = script.communicate(b"", timeout=WAIT)
    assert script.returncode == 0
    assert b"Usage: setpoint_link [PORT]\n" in out
    assert b"Initializing serial port driver" not in out


@pytest.fixture
def on_a_terminal(build):
    """Factory: run.sh started on a terminal of its own, as from a shell;
    whatever of it still runs is killed at the end."""
    sessions = []

    def start(*args):
        sessions.append(TerminalSession(["bash", str(SCRIPT), *args],
                                        env={**os.environ, "SETPOINT_RUN_BUILD": str(build)}))
        return sessions[-1]

    yield start
    for session in sessions:
        session.close(WAIT)


def at_the_menu(session):
    """Waits until the program reads a key: the menu is out and the
    terminal is out of line mode."""
    session.read_until(b"p - increment Right", WAIT)
    session.wait_for(lambda: session.line_mode() == 0, "the program reads a key", WAIT)


def ctrl_c(session):
    session.type(b"\x03")


def sigterm(session):
    session.process.send_signal(signal.SIGTERM)


@pytest.mark.parametrize("stop,signum", [(ctrl_c, signal.SIGINT), (sigterm, signal.SIGTERM)])
def test_stopped_in_the_menu_it_leaves_the_terminal_as_it_was(on_a_terminal, link, stop,
                                                              signum):
    """The program dies while it reads a key with echo and line mode off."""
    session = on_a_terminal()
    before = session.line_mode()
    at_the_menu(session)
    stop(session)
    assert session.wait(WAIT) == 128 + signum
    assert session.line_mode() == before
    assert not os.path.lexists(link)


def test_closing_the_terminal_ends_everything_and_leaves_nothing(on_a_terminal, link):
    session = on_a_terminal()
    at_the_menu(session)
    assert os.path.islink(link)
    session.hang_up()
    # The program ends either at the end of its input, which a hung-up
    # terminal gives at once, or of the SIGHUP passed on to it.
    assert session.wait(WAIT) in (0, 128 + signal.SIGHUP)
    deadline = time.monotonic() + WAIT
    while process_group_alive(session.process.pid):
        assert time.monotonic() < deadline, "the program outlived the closed terminal"
        time.sleep(0.05)
    assert not os.path.lexists(link)
    assert not os.path.lexists(f"{link}.owner")


def readable_copy(tree, to):
    """A copy of `tree` at `to` that every user can read, whatever the
    modes of the original (a clone made under umask 077, say)."""
    shutil.copytree(tree, to)
    for path in [to, *to.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)


def as_nobody():
    """The command prefix that runs a command as the user nobody; skips
    the test, with the reason, where root cannot become another user (in
    a user namespace that maps no one else, say)."""
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    tried = subprocess.run([*prefix, "true"], capture_output=True, timeout=WAIT)
    if tried.returncode != 0:
        pytest.skip(f"root cannot run a command as the user nobody here: "
                    f"{tried.stderr.decode().strip()}")
    return prefix


def test_another_users_build_directory_is_refused_with_the_reason():
    """As a user who cannot write in the build directory (someone else's
    tree), the one failure line names the file and the system's reason."""
    # In /tmp, not in a folder private to this user: as root the script
    # runs as the user nobody, who must reach it and the directory.
    scratch = Path(tempfile.mkdtemp(prefix="run-", dir="/tmp"))
    build = scratch / "build"
    try:
        scratch.chmod(0o755)
        build.mkdir()
        log = build / "configure.log"
        log.write_text("an earlier, successful configuration\n")
        if os.geteuid() == 0:
            # Root may write anywhere: run as the user nobody, in root's
            # tree, a copy of the scripts that nobody can read wherever
            # this clone sits.
            build.chmod(0o755)
            log.chmod(0o644)
            for part in ("tools", "stages"):
                readable_copy(ROOT / part, scratch / part)
            script = scratch / "tools" / SCRIPT.name
            user = as_nobody()
        else:
            build.chmod(0o555)
            log.chmod(0o444)
            script = SCRIPT
            user = []
        result = subprocess.run([*user, "bash", str(script)], capture_output=True, timeout=WAIT,
                                stdin=subprocess.DEVNULL, cwd=scratch,
                                env={**os.environ, "SETPOINT_RUN_BUILD": str(build)})
        assert result.returncode == 1, result.stderr.decode()
        assert result.stderr.decode().splitlines() == [
            f"run.sh: cannot write {log}: Permission denied;"
            " SETPOINT_RUN_BUILD=DIR builds elsewhere"]
        assert log.read_text() == "an earlier, successful configuration\n"
    finally:
        if build.exists():
            build.chmod(0o755)
        shutil.rmtree(scratch)


CONSOLE_LINES = {b"", b"set", b"...OK", b".", b"Menu of Selections",
                 b"DO NOT PRESS CTRL-C when in this menu selection", b"e - Exit Application",
                 b"v - Done.  Connect to LabView", b"s - enter Desired Velocity Setpoint",
                 b"q - increment Left", b"p - increment Right"}


def test_serial_lines_stand_on_lines_of_their_own_between_console_lines(on_a_terminal):
    """The far end's lines and the console's share the terminal; neither
    ever breaks into a line of the other."""
    presses = 30
    session = on_a_terminal()
    for press in range(1, presses + 1):
        at_the_menu(session)
        session.type(b"p")
        session.wait_for(lambda: session.output.count(b"p - increment Right") > press,
                         f"the menu after press {press}", WAIT)
    at_the_menu(session)
    session.type(b"e")
    assert session.wait(WAIT) == 0
    shown = session.output.partition(b"Initializing serial port driver")[2]
    lines = shown.split(b"\r\n")[1:-1]
    strays = [line for line in lines if line not in CONSOLE_LINES
              and not line.startswith((b"turn =", b"[serial] "))]
    assert strays == [], strays
    serial = [line for line in lines if line.startswith(b"[serial] ")]
    assert [float(line[9:]) for line in serial] == \
        pytest.approx([0.2 * press for press in range(1, presses + 1)], abs=1e-4)
    turns = [line for line in lines if line.startswith(b"turn =")]
    assert len(turns) == presses
