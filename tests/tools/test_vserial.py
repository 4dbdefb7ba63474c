"""The virtual serial line on a scratch directory: where it links, what it
refuses and leaves untouched, what it removes at the end, and the program
form that runs a command."""

import os
import subprocess
from pathlib import Path

import pytest

from vserial import LinkError, VirtualSerial

TOOL = Path(__file__).resolve().parents[2] / "tools" / "vserial.py"
WAIT = 30


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def send_through(path, data):
    """Writes to the link as the program would; returns what the far end got."""
    with open(path, "wb", buffering=0) as device:
        device.write(data)
    return data


def state(path):
    """What stands at `path`, precise enough to tell any change."""
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isdir(path):
        return ("directory", sorted(os.listdir(path)))
    if os.path.isfile(path):
        return ("file", Path(path).read_bytes())
    return ("nothing",)


def nothing(path, scratch):
    pass


def earlier_link_to_a_gone_pty(path, scratch):
    os.symlink("/dev/pts/987654", path)


def earlier_link_to_a_pty_closed_since(path, scratch):
    # As a run ended by SIGKILL leaves it; the freed number is the one the
    # next pty is likely to get.
    master, slave = os.openpty()
    os.symlink(os.ttyname(slave), path)
    os.close(master)
    os.close(slave)


@pytest.mark.parametrize("before", [nothing, earlier_link_to_a_gone_pty,
                                    earlier_link_to_a_pty_closed_since])
def test_links_where_nothing_or_its_own_earlier_link_stands(tmp_path, before):
    path = tmp_path / "vserial"
    before(path, tmp_path)
    line = VirtualSerial(str(path))
    try:
        assert os.readlink(path) == line.target
        assert line.target == os.ttyname(line.slave)
        send_through(path, b"0.20000\n")
        assert line.wait_for_lines(1, WAIT) == [b"0.20000"]
    finally:
        line.close()
    assert state(path) == ("nothing",)


def regular_file(path, scratch):
    path.write_bytes(b"precious\n")


def symlink_elsewhere(path, scratch):
    (scratch / "real").write_bytes(b"real device stand-in")
    os.symlink(scratch / "real", path)


def symlink_to_a_device(path, scratch):
    os.symlink("/dev/null", path)


def symlink_to_the_pty_multiplexer(path, scratch):
    # Inside the pty directory, but no terminal of its own.
    os.symlink("/dev/pts/ptmx", path)


def directory(path, scratch):
    path.mkdir()
    (path / "inside").write_bytes(b"x")


def earlier_link_to_a_live_pty(path, scratch):
    # Another instance's line while it runs, or a terminal that took the
    # number of a gone one: either way someone holds it.
    master, slave = os.openpty()
    os.symlink(os.ttyname(slave), path)
    return lambda: (os.close(master), os.close(slave))


def another_instances_line(path, scratch):
    return VirtualSerial(str(path)).close


@pytest.mark.parametrize("before,words", [
    (regular_file, "a regular file"),
    (symlink_elsewhere, "a symbolic link to "),
    (symlink_to_a_device, "a symbolic link to /dev/null"),
    (symlink_to_the_pty_multiplexer, "a symbolic link to /dev/pts/ptmx"),
    (directory, "a directory"),
    (earlier_link_to_a_live_pty, "a terminal still in use"),
    (another_instances_line, "a terminal still in use"),
])
def test_refuses_what_it_did_not_make_and_changes_nothing(tmp_path, before, words):
    path = tmp_path / "vserial"
    release = before(path, tmp_path)
    try:
        was = state(path)
        real = state(tmp_path / "real")
        descriptors = open_descriptors()
        with pytest.raises(LinkError) as refused:
            VirtualSerial(str(path))
        assert str(path) in str(refused.value)
        assert words in str(refused.value)
        assert state(path) == was
        assert state(tmp_path / "real") == real
        assert open_descriptors() == descriptors
    finally:
        if release is not None:
            release()


def test_refuses_a_real_device_node(tmp_path):
    with pytest.raises(LinkError, match="/dev/null is a character device"):
        VirtualSerial("/dev/null")
    assert os.path.exists("/dev/null") and not os.path.islink("/dev/null")


def test_a_missing_directory_is_reported_and_not_made(tmp_path):
    path = tmp_path / "no" / "such" / "vserial"
    with pytest.raises(LinkError, match="cannot link .*No such file or directory"):
        VirtualSerial(str(path))
    assert not (tmp_path / "no").exists()


def replaced_by_another_link(path, scratch):
    os.unlink(path)
    os.symlink("/dev/pts/987654", path)


def replaced_by_a_file(path, scratch):
    os.unlink(path)
    path.write_bytes(b"someone else's")


def removed(path, scratch):
    os.unlink(path)


@pytest.mark.parametrize("meanwhile", [replaced_by_another_link, replaced_by_a_file, removed])
def test_at_the_end_leaves_what_no_longer_is_its_link(tmp_path, meanwhile):
    path = tmp_path / "vserial"
    line = VirtualSerial(str(path))
    meanwhile(path, tmp_path)
    was = state(path)
    line.close()
    assert state(path) == was


def run_tool(*args):
    return subprocess.run(["/usr/bin/python3", str(TOOL), *args], capture_output=True,
                          timeout=WAIT, stdin=subprocess.DEVNULL)


def test_program_runs_a_command_shows_its_lines_and_passes_its_status_on(tmp_path):
    path = tmp_path / "vserial"
    result = run_tool(str(path), "/bin/sh", "-c",
                      f'printf "0.20000\\n-1.50000\\n" > {path}; exit 3')
    assert result.returncode == 3
    errors = result.stderr.decode().splitlines()
    assert errors[0].startswith(f"virtual serial line: {path} -> /dev/pts/")
    assert errors[1:] == ["[serial] 0.20000", "[serial] -1.50000"]
    assert state(path) == ("nothing",)


def test_program_reports_a_death_by_signal_as_the_shell_does(tmp_path):
    result = run_tool(str(tmp_path / "vserial"), "/bin/sh", "-c", "kill -TERM $$")
    assert result.returncode == 128 + 15


@pytest.mark.parametrize("args,status,message", [
    (["{file}", "/bin/true"], 1, "vserial.py: {file} is a regular file, not a link of this tool"),
    (["{link}", "/no/such/program"], 1, "vserial.py: cannot run /no/such/program"),
    ([], 2, "usage: vserial.py DEVICE-PATH [COMMAND [ARG ...]]"),
])
def test_program_failures_are_one_line(tmp_path, args, status, message):
    fill = {"file": tmp_path / "file", "link": tmp_path / "vserial"}
    fill["file"].write_bytes(b"precious")
    result = run_tool(*[a.format(**fill) for a in args])
    assert result.returncode == status
    errors = [line for line in result.stderr.decode().splitlines()
              if not line.startswith("virtual serial line: ")]
    assert len(errors) == 1 and errors[0].startswith(message.format(**fill)), errors
    assert fill["file"].read_bytes() == b"precious"
    assert state(fill["link"]) == ("nothing",)
