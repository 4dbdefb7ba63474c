"""The emulated board's tools as a person meets them: board.sh through both
phases on a terminal, and the faults it reports, with nothing left running
after any of them. Needs the board image (tools/board_image.sh)."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pexpect
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import qemu_board  # noqa: E402
from ports import free_port  # noqa: E402

# board.sh checks the build and the image first; a boot takes seconds.
WAIT = 300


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


def wait_until_gone(pids):
    """Waits until none of `pids` is running; returns those still running
    when the wait is over."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        alive = [pid for pid in pids if os.path.exists(f"/proc/{pid}")
                 and open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"]
        if not alive:
            return []
        time.sleep(0.1)
    return alive


def run_dir(qemu_pid):
    """The directory of the board's run files, as its qemu was given it."""
    with open(f"/proc/{qemu_pid}/cmdline", "rb") as cmdline:
        words = cmdline.read().decode().split("\0")
    control = next(word for word in words if word.startswith("socket,id=control,"))
    return Path(control.split("path=")[1].split(",")[0]).parent


def spawn(argv):
    return pexpect.spawn(argv[0], argv[1:], cwd=str(ROOT), timeout=WAIT,
                         env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def test_board_sh_runs_both_phases_on_this_terminal_and_ends_with_the_programs_status():
    port = free_port()
    board = spawn(["bash", "tools/board.sh", str(port)])
    try:
        board.expect_exact("p - increment Right")
        files = run_dir(*qemu_with_forward(port))
        board.send("p")
        board.expect_exact("[serial] 0.20000")
        board.send("v")
        board.expect_exact("Accepting connections...")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
            client.sendall(b"\xfdhi\xff")
            # Inside the board the client comes from qemu's gateway.
            board.expect_exact("Connection accepted from 10.0.2.2")
            board.expect_exact("New Test String:hi 3")
        board.expect_exact("Reseting")
        board.expect_exact("Accepting connections...")
        # Ctrl-C on the console reaches the program, not qemu: the program
        # ends as it does when its accept is interrupted.
        board.send("\x03")
        board.expect_exact("connaccept(): error")
        board.expect(pexpect.EOF)
        board.close()
        assert board.exitstatus == 255
    finally:
        board.close(force=True)
    assert qemu_with_forward(port) == []
    assert not files.exists()


@pytest.mark.parametrize("arguments,status,message", [
    (["{held}"], 1, "board.sh: port 127.0.0.1:{held} is already in use"),
    (["abc"], 2, "usage: bash tools/board.sh [PORT]   (PORT from 1 to 65535)"),
    (["70000"], 2, "usage: bash tools/board.sh [PORT]   (PORT from 1 to 65535)"),
    (["1", "2"], 2, "usage: bash tools/board.sh [PORT]   (PORT from 1 to 65535)"),
])
def test_board_sh_refuses_bad_arguments_and_a_taken_port_before_booting(arguments, status,
                                                                       message):
    with socket.create_server(("127.0.0.1", 0)) as holder:
        held = holder.getsockname()[1]
        argv = [a.format(held=held) for a in arguments]
        result = subprocess.run(["bash", "tools/board.sh", *argv], cwd=ROOT, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=60)
    assert (result.returncode, result.stderr.decode()) == (status, message.format(held=held) + "\n")
    assert result.stdout == b""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGKILL])
def test_a_stopped_driver_ends_its_qemu(signum):
    port = free_port()
    driver = spawn(["/usr/bin/python3", "tools/qemu_board.py", str(port)])
    try:
        driver.expect_exact("board: up in")
        driver.expect_exact("p - increment Right")
        qemu = qemu_with_forward(port)
        assert len(qemu) == 1
        files = run_dir(qemu[0])
        os.kill(driver.pid, signum)
        driver.expect(pexpect.EOF)
        assert wait_until_gone(qemu) == []
    finally:
        driver.close(force=True)
    if signum == signal.SIGKILL:
        # A killed driver cannot tidy up; its qemu dies with it all the same.
        shutil.rmtree(files)
    else:
        assert not files.exists()


def test_a_board_that_does_not_come_up_is_reported_with_the_tail_of_its_console(tmp_path):
    # The real kernel with an initramfs whose /init is no program: the
    # kernel panics and the board never answers.
    image = tmp_path / "image"
    image.mkdir()
    for name in ("vmlinuz", "board.dtb"):
        shutil.copy(Path(qemu_board.IMAGE) / name, image / name)
    root = tmp_path / "root"
    root.mkdir()
    (root / "init").write_text("not a program\n")
    (root / "init").chmod(0o644)
    cpio = subprocess.run("find . | cpio -o -H newc --quiet | gzip", shell=True, cwd=root,
                          capture_output=True, check=True).stdout
    (image / "initramfs.cpio.gz").write_bytes(cpio)

    board = qemu_board.Board(image=str(image))
    try:
        with pytest.raises(qemu_board.BoardError) as raised:
            board.boot(timeout=20)
    finally:
        board.close()
    message = str(raised.value)
    assert message.startswith("the board did not answer within the time limit (booting);"
                              " its console ends:\n")
    assert "Kernel panic" in message
    assert board.qemu.poll() is not None
    assert not os.path.exists(board.dir)


def test_a_missing_image_is_named(tmp_path):
    board = qemu_board.Board(image=str(tmp_path))
    try:
        with pytest.raises(qemu_board.BoardError) as raised:
            board.boot()
    finally:
        board.close()
    assert str(raised.value) == (f"no board image at {tmp_path}/vmlinuz"
                                 " (build it: bash tools/board_image.sh)")
    assert board.qemu is None
