"""The emulated boards' tools as a person meets them: board.sh through both
phases on a terminal, the faults it reports, and a stop at every step, with
nothing left running or lying about after any of them, and the terminal as
it was. Needs the board images (tools/board/image.sh --board KIND)."""

import contextlib
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import termios
import time
from pathlib import Path

import pexpect
import piped_output
import pytest
from board import boards, qemu_board, qemu_machine
from toolkit import proc
from ports import free_port
from signal_defaults import restore_ending_signals
from terminal_session import TerminalSession, process_group_alive

ROOT = Path(__file__).resolve().parents[2]

# Only hang guards: board.sh checks the build and the image first, and a
# board on a loaded machine boots in minutes rather than seconds.
WAIT = qemu_board.BOOT_TIMEOUT + 300
USAGE = (f"usage: bash tools/board.sh [--board {'|'.join(boards.NAMES)}] [PORT]"
         "   (PORT from 1 to 65535)")


def qemu_with_forward(port):
    """Process ids of the qemu processes that forward host port `port`."""
    marker = f"hostfwd=tcp:127.0.0.1:{port}-".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if marker in cmdline.read():
                    found.append(int(pid))
        except OSError:
            continue  # ended meanwhile
    return found


def wait_for_qemu(port, driver):
    """The one qemu that forwards `port`, once the driver has started it."""
    deadline = time.monotonic() + WAIT
    while not (found := qemu_with_forward(port)):
        assert driver.isalive() and time.monotonic() < deadline, \
            f"no qemu forwarding port {port} appeared within {WAIT:.0f} s"
        time.sleep(0.05)
    assert len(found) == 1
    return found[0]


def running(pid):
    return proc.state(pid) not in (None, "Z")


def wait_until_gone(pids):
    """Waits until none of `pids` is running; returns those still running
    when the wait (a hang guard) is over."""
    deadline = time.monotonic() + 60
    while (alive := [pid for pid in pids if running(pid)]) and time.monotonic() < deadline:
        time.sleep(0.05)
    return alive


def run_dir(qemu_pid):
    """The directory of the board's run files, as its qemu was given it."""
    with open(f"/proc/{qemu_pid}/cmdline", "rb") as cmdline:
        words = cmdline.read().decode().split("\0")
    control = next(word for word in words if word.startswith("socket,id=control,"))
    return Path(control.split("path=")[1].split(",")[0]).parent


# The driver alone: the board kit's run of the image built, without board.sh's build.
DRIVER = ["/usr/bin/python3", "-m", "board", "run"]


def spawn(argv):
    return pexpect.spawn(argv[0], argv[1:], cwd=str(ROOT), timeout=WAIT,
                         env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
                                  PYTHONPATH=str(ROOT / "tools")),
                         preexec_fn=restore_ending_signals)


def terminal_settings(child):
    """The settings of the terminal that `child` runs on."""
    return termios.tcgetattr(child.child_fd)


@pytest.mark.parametrize("kind", boards.NAMES)
def test_board_sh_runs_both_phases_on_this_terminal_and_ends_with_the_programs_status(kind):
    port = free_port()
    board = spawn(["bash", "tools/board.sh", "--board", kind, str(port)])
    try:
        before = terminal_settings(board)
        board.expect_exact("p - increment Right")
        files = run_dir(wait_for_qemu(port, board))
        board.send("p")
        # The far end's line comes where a console line ends, never inside
        # one; on the Pi Zero's slow console it may come before the line
        # that caused it.
        awaited = [r"turn =0\.200\r\n", r"(?:\r\n)*\[serial\] 0\.20000\r\n"]
        board.expect(awaited[1 - board.expect(awaited)])
        board.send("v")
        board.expect_exact("Accepting connections...")
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
            client.sendall(b"\xfdhi\xff")
            # Inside the board the client comes from qemu's gateway.
            board.expect_exact(f"Connection accepted from {qemu_board.HOST_ADDRESS}")
            board.expect_exact("New Test String:hi 3")
        board.expect_exact("Reseting")
        board.expect_exact("Accepting connections...")
        # Ctrl-C on the console reaches the program, not qemu: the program
        # ends as it does when its accept is interrupted.
        board.send("\x03")
        board.expect_exact("connaccept(): error")
        board.expect_exact("board: the program ended with status 255; powering off")
        board.expect(pexpect.EOF)
        assert terminal_settings(board) == before
        board.close()
        assert board.exitstatus == 255
    finally:
        board.close(force=True)
    assert qemu_with_forward(port) == []
    assert not files.exists()


@pytest.mark.parametrize("arguments,status,message", [
    (["{held}"], 1, "board.sh: port 127.0.0.1:{held} is already in use"),
    (["--board", "pi0", "{held}"], 1, "board.sh: port 127.0.0.1:{held} is already in use"),
    (["abc"], 2, USAGE),
    (["70000"], 2, USAGE),
    (["0"], 2, USAGE),
    (["1", "2"], 2, USAGE),
    (["--port", "1"], 2, f"board.sh: unknown option '--port' ({USAGE})"),
    (["--board", "pi1"], 2, f"board.sh: --board takes {boards.names_text()} ({USAGE})"),
    (["--board"], 2, f"board.sh: --board takes {boards.names_text()} ({USAGE})"),
])
def test_board_sh_refuses_bad_arguments_and_a_taken_port_before_building(arguments, status,
                                                                         message):
    with socket.create_server(("127.0.0.1", 0)) as holder:
        held = holder.getsockname()[1]
        argv = [a.format(held=held) for a in arguments]
        result = subprocess.run(["bash", "tools/board.sh", *argv], cwd=ROOT, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=60)
    assert (result.returncode, result.stderr.decode()) == (status, message.format(held=held) + "\n")
    assert result.stdout == b""


def test_board_sh_help_names_every_board():
    result = subprocess.run(["bash", "tools/board.sh", "--help"], cwd=ROOT, capture_output=True,
                            timeout=60)
    assert result.returncode == 0
    lines = result.stdout.decode().splitlines()
    assert lines[0] == USAGE
    assert [line.split()[1] for line in lines[1:]] == list(boards.NAMES)


@contextlib.contextmanager
def driver_at(awaited):
    """The driver alone on a terminal of its own, once it has shown
    `awaited`: the driver, its terminal's settings at the start, its qemu
    and its run files."""
    port = free_port()
    driver = spawn([*DRIVER, str(port)])
    try:
        before = terminal_settings(driver)
        driver.expect_exact(awaited)
        qemu = wait_for_qemu(port, driver)
        yield driver, before, qemu, run_dir(qemu)
    finally:
        driver.close(force=True)


def stop(driver, how):
    """Stops the driver as a person or the system would: Ctrl-C typed on
    its terminal, or a signal."""
    if how == "ctrl-c":
        driver.send("\x03")
    else:
        os.kill(driver.pid, how)


@pytest.mark.parametrize("how,status,last_line", [
    ("ctrl-c", 130, "board: interrupted; the board is stopped"),
    (signal.SIGINT, 130, "board: interrupted; the board is stopped"),
    (signal.SIGTERM, 128 + signal.SIGTERM, "board: stopped by a signal; the board is stopped"),
    (signal.SIGHUP, 128 + signal.SIGHUP, "board: stopped by a signal; the board is stopped"),
])
def test_a_driver_stopped_while_the_board_boots_ends_its_qemu_and_removes_its_files(
        how, status, last_line):
    with driver_at("board: booting") as (driver, before, qemu, files):
        stop(driver, how)
        driver.expect(pexpect.EOF)
        assert driver.before.decode().replace("\r", "").splitlines()[-1].endswith(last_line)
        assert terminal_settings(driver) == before
        driver.close()
        assert driver.exitstatus == status
        assert wait_until_gone([qemu]) == []
    assert not files.exists()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_driver_stopped_while_the_program_runs_restores_the_terminal(signum):
    with driver_at("p - increment Right") as (driver, before, qemu, files):
        # The program reads keys from a raw terminal: every key is the board's.
        assert terminal_settings(driver) != before
        os.kill(driver.pid, signum)
        driver.expect_exact("board: stopped by a signal; the board is stopped")
        driver.expect(pexpect.EOF)
        assert terminal_settings(driver) == before
        assert wait_until_gone([qemu]) == []
    assert not files.exists()


def test_a_killed_driver_ends_its_qemu_and_the_next_board_removes_its_files():
    with driver_at("board: booting") as (driver, _, qemu, files):
        os.kill(driver.pid, signal.SIGKILL)
        driver.expect(pexpect.EOF)
        # A killed driver cannot tidy up; its qemu dies with it all the same.
        assert wait_until_gone([qemu]) == []
    assert files.exists()
    qemu_board.Board(boards.RECORDS[boards.DEFAULT]).close()
    assert not files.exists()


def board_that_panics(tmp_path, kind):
    """An image of board `kind` with its real kernel and an initramfs whose
    /init is no program: the kernel panics."""
    built = Path(boards.RECORDS[kind].image_dir)
    if not (built / "vmlinuz").is_file():
        pytest.skip(f"no image of the {kind} board (bash tools/board/image.sh --board {kind})")
    image = tmp_path / "image"
    image.mkdir()
    for name in qemu_machine.boot_files(boards.RECORDS[kind]):
        if name != "initramfs.cpio.gz":
            shutil.copy(built / name, image / name)
    root = tmp_path / "root"
    root.mkdir()
    (root / "init").write_text("not a program\n")
    (root / "init").chmod(0o644)
    cpio = subprocess.run("find . | cpio -o -H newc --quiet | gzip", shell=True, cwd=root,
                          capture_output=True, check=True).stdout
    (image / "initramfs.cpio.gz").write_bytes(cpio)
    return qemu_board.Board(boards.RECORDS[kind], image=str(image))


@pytest.mark.parametrize("kind", boards.NAMES)
def test_a_board_whose_kernel_panics_is_reported_at_once_with_the_tail_of_its_console(
        tmp_path, kind):
    board = board_that_panics(tmp_path, kind)
    try:
        with pytest.raises(qemu_board.BoardError) as raised:
            board.boot()
    finally:
        board.close()
    message = str(raised.value)
    assert message.startswith("qemu ended (status 0) booting; its console ends:\n")
    assert "Kernel panic" in message
    assert board.qemu.poll() is not None
    assert not os.path.exists(board.dir)


def test_a_missing_image_is_named(tmp_path):
    board = qemu_board.Board(boards.RECORDS["pi0"], image=str(tmp_path))
    try:
        with pytest.raises(qemu_board.BoardError) as raised:
            board.boot()
    finally:
        board.close()
    assert str(raised.value) == (f"no board image at {tmp_path}/vmlinuz"
                                 " (build it: bash tools/board/image.sh --board pi0)")
    assert board.qemu is None
    assert not os.path.exists(board.dir)


def test_an_unknown_board_is_named():
    with pytest.raises(boards.BoardError) as raised:
        boards.record_of("pi1")
    assert str(raised.value) == f"unknown board 'pi1' (known: {', '.join(boards.NAMES)})"


# --- runs as people start them: a closed terminal, the end of the input,
# two at once in one tree

HANG_UP = "board: standard input ended; the program is hung up, as by a closed terminal"
PREPARE_LOCK = ROOT / "build" / "board-prepare.lock"


def ended_with(status):
    return f"board: the program ended with status {status}; powering off"


def board_sh_env(tmp_dir):
    """board.sh's environment, its temporary files in `tmp_dir`."""
    return dict(os.environ, TMPDIR=str(tmp_dir), PYTHONDONTWRITEBYTECODE="1")


def assert_nothing_left(port, tmp_dir):
    assert qemu_with_forward(port) == []
    assert list(tmp_dir.iterdir()) == []


@pytest.mark.parametrize("step", [
    b"board.sh: building the package",
    b"board: booting",
    b"p - increment Right",
])
def test_a_closed_terminal_at_any_step_leaves_nothing_behind(tmp_path, step):
    port = free_port()
    session = TerminalSession(["bash", "tools/board.sh", str(port)], cwd=ROOT,
                              env=board_sh_env(tmp_path))
    try:
        session.read_until(step, WAIT)
        session.hang_up()
        # The shell of a closed terminal window sends its jobs SIGHUP once
        # more, while they are tidying up after the first.
        try:
            os.killpg(session.process.pid, signal.SIGHUP)
        except ProcessLookupError:
            pass
        session.wait(WAIT)
        session.wait_for(lambda: not process_group_alive(session.process.pid),
                         "every process of board.sh ended", WAIT)
    finally:
        session.close(60)
    assert_nothing_left(port, tmp_path)


def board_sh_on_pipes(port, tmp_dir, *arguments):
    """board.sh with its input from a pipe of the test's, and its output and
    error output on one pipe."""
    return subprocess.Popen(["bash", "tools/board.sh", *arguments, str(port)], cwd=ROOT,
                            env=board_sh_env(tmp_dir), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=restore_ending_signals)


def finish(process, output):
    """The exit status and the whole output of `process` as text, once it
    ends."""
    status, output = piped_output.finish(process, WAIT, output)
    return status, output.decode(errors="replace").replace("\r", "")


def read_until(process, text, output=b""):
    return piped_output.read_until(process, text, WAIT, output)


@pytest.mark.parametrize("keys,awaited,status,last_lines", [
    # No key at all, as from /dev/null.
    (None, None, 129, [HANG_UP, ended_with(129)]),
    # The answer to the last key comes first.
    (b"p", b"turn =0.200", 129, [HANG_UP, ended_with(129)]),
    # A program that ends by itself gives its own status.
    (b"pe", None, 0, [ended_with(0)]),
])
def test_board_sh_ends_when_its_input_ends(tmp_path, keys, awaited, status, last_lines):
    port = free_port()
    board = board_sh_on_pipes(port, tmp_path)
    try:
        if keys is None:
            board.stdin.close()
        output = read_until(board, b"p - increment Right")
        if keys is not None:
            board.stdin.write(keys)
            board.stdin.flush()
            if awaited:
                output = read_until(board, awaited, output)
            board.stdin.close()
        returncode, text = finish(board, output)
    finally:
        board.kill()
        board.wait()
    assert returncode == status, text[-1500:]
    lines = [line for line in text.splitlines() if line.startswith("board: ")]
    assert lines[-len(last_lines):] == last_lines
    if keys:
        assert "[serial] 0.20000" in text
    assert_nothing_left(port, tmp_path)


def test_two_board_sh_in_one_tree_take_turns_to_build_and_both_run(tmp_path):
    ports = [free_port(), free_port()]
    PREPARE_LOCK.parent.mkdir(exist_ok=True)
    boards = []
    try:
        with open(PREPARE_LOCK, "a") as held:
            # The test stands for a first board.sh that is still building.
            fcntl.flock(held, fcntl.LOCK_EX)
            boards = [board_sh_on_pipes(port, tmp_path, "--board", "vexpress") for port in ports]
            outputs = [read_until(board, b"board.sh: waiting for another board.sh in this tree"
                                         b" to finish building") for board in boards]
            assert all(b"board.sh: building the package" not in output for output in outputs)
        outputs = [read_until(board, b"p - increment Right", output)
                   for board, output in zip(boards, outputs)]
        for board in boards:
            board.stdin.write(b"e")
            board.stdin.close()
        results = [finish(board, output) for board, output in zip(boards, outputs)]
    finally:
        for board in boards:
            board.kill()
            board.wait()
    for returncode, text in results:
        assert returncode == 0, text[-1500:]
    for port in ports:
        assert_nothing_left(port, tmp_path)


def test_the_end_message_starts_on_a_line_of_its_own(tmp_path):
    port = free_port()
    session = TerminalSession(["bash", "tools/board.sh", str(port)], cwd=ROOT,
                              env=board_sh_env(tmp_path))
    try:
        session.read_until(b"p - increment Right", WAIT)
        session.type(b"s")
        session.read_until(b"Enter Desired Velocity Setpoint", WAIT)
        # Typed with echo and not ended: the console's line stays open.
        session.type(b"12")
        session.read_until(b"12", WAIT)
        session.type(b"\x03")
        assert session.wait(WAIT) == 130
    finally:
        session.close(60)
    lines = session.output.decode(errors="replace").replace("\r", "").splitlines()
    ended = [line for line in lines if "the program ended with status" in line]
    assert ended == [ended_with(130)]


def test_a_client_before_v_is_accepted_by_qemu_and_loses_its_frames(tmp_path):
    """What the pages tell of a board: no client is refused while the board
    runs; one that comes before the program listens is dropped unread."""
    port = free_port()
    board = board_sh_on_pipes(port, tmp_path)
    try:
        output = read_until(board, b"p - increment Right")
        assert b"a client that connects before v" in output
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
            client.sendall(b"\xfdlost\xff")
            try:
                assert client.recv(1) == b""
            except ConnectionResetError:
                pass  # dropped with a reset: as lost
        board.stdin.write(b"v")
        board.stdin.flush()
        output = read_until(board, b"Accepting connections...", output)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
            client.sendall(b"\xfdkept\xff")
            output = read_until(board, b"New Test String:kept 5", output)
        board.stdin.close()
        returncode, text = finish(board, output)
    finally:
        board.kill()
        board.wait()
    assert "New Test String:lost" not in text
    assert returncode == 129, text[-1500:]
    assert_nothing_left(port, tmp_path)
