"""The virtual serial line on a scratch directory: where it links, what it
refuses and leaves untouched, what it removes at the end, and the program
form that runs a command: its status, the signals it passes on, what a
killed run leaves for the next one, the terminal it leaves behind."""

import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

import own_namespaces
from terminal_session import LINE_MODE, TerminalSession
from toolkit import proc
from toolkit.virtual_serial import LinkError, VirtualSerial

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


def mark_of(path):
    """Where the line's owner mark stands beside `path`."""
    return Path(f"{path}.owner")


def ended_process_mark():
    """The owner mark of a process that has ended."""
    ended = subprocess.Popen(["/bin/true"])
    ended.wait()
    return f"{ended.pid}:1@/dev/pts/987654"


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


# What the case looks at, a freed terminal number, is the test run's alone
# only in a terminal instance of its own: elsewhere any process that opens
# a terminal takes it.
needs_own_terminals = pytest.mark.skipif(
    own_namespaces.enter().terminals is not None,
    reason=f"terminals shared with other jobs: {own_namespaces.enter().terminals}")


def live_pty_link(path):
    """A link at `path` to a terminal that is open; returns its release."""
    master, slave = os.openpty()
    os.symlink(os.ttyname(slave), path)
    return lambda: (os.close(master), os.close(slave))


def killed_run_whose_terminal_number_was_taken(path, scratch):
    # A killed run's link and mark; its terminal's number now belongs to a
    # live terminal. The mark tells that the link is a leftover all the same.
    release = live_pty_link(path)
    os.symlink(ended_process_mark(), mark_of(path))
    return release


def killed_run_whose_process_number_was_taken(path, scratch):
    # The marked process number now belongs to another process (this one),
    # which started at another time.
    release = live_pty_link(path)
    os.symlink(f"{os.getpid()}:1@{os.readlink(path)}", mark_of(path))
    return release


def mark_of_an_ended_run_alone(path, scratch):
    os.symlink(ended_process_mark(), mark_of(path))


def running_line_whose_link_was_removed(path, scratch):
    other = VirtualSerial(str(path))
    os.unlink(path)
    return other.close


@pytest.mark.parametrize("before", [
    nothing, earlier_link_to_a_gone_pty,
    pytest.param(earlier_link_to_a_pty_closed_since, marks=needs_own_terminals),
    killed_run_whose_terminal_number_was_taken, killed_run_whose_process_number_was_taken,
    mark_of_an_ended_run_alone, running_line_whose_link_was_removed,
])
def test_links_where_nothing_or_its_own_earlier_link_stands(tmp_path, before):
    path = tmp_path / "vserial"
    release = before(path, tmp_path)
    try:
        line = VirtualSerial(str(path))
        try:
            assert os.readlink(path) == line.target
            assert line.target == os.ttyname(line.slave)
            assert os.readlink(mark_of(path)).startswith(f"{os.getpid()}:")
            send_through(path, b"0.20000\n")
            assert line.wait_for_lines(1, WAIT) == [b"0.20000"]
        finally:
            line.close()
        assert state(path) == ("nothing",)
        assert state(mark_of(path)) == ("nothing",)
    finally:
        if release is not None:
            release()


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
    # Unmarked: another instance's line just before it marks it, or a
    # terminal that took the number of a gone one; either way someone holds
    # it.
    return live_pty_link(path)


def another_instances_line(path, scratch):
    return VirtualSerial(str(path)).close


def leftover_link_beside_a_file_that_is_no_mark(path, scratch):
    os.symlink("/dev/pts/987654", path)
    mark_of(path).write_bytes(b"someone's notes")


def file_that_is_no_mark_alone(path, scratch):
    mark_of(path).write_bytes(b"someone's notes")


def mark_of_an_ended_run_beside_a_file(path, scratch):
    path.write_bytes(b"precious\n")
    os.symlink(ended_process_mark(), mark_of(path))


@pytest.mark.parametrize("before,words", [
    (regular_file, "a regular file"),
    (symlink_elsewhere, "a symbolic link to "),
    (symlink_to_a_device, "a symbolic link to /dev/null"),
    (symlink_to_the_pty_multiplexer, "a symbolic link to /dev/pts/ptmx"),
    (directory, "a directory"),
    (earlier_link_to_a_live_pty, "a terminal still in use"),
    (another_instances_line, f"the line of a running vserial.py (process {os.getpid()})"),
    (leftover_link_beside_a_file_that_is_no_mark, ".owner is a regular file, not a mark"),
    (file_that_is_no_mark_alone, ".owner is a regular file, not a mark"),
    (mark_of_an_ended_run_beside_a_file, "a regular file, not a link of this tool"),
])
def test_refuses_what_it_did_not_make_and_changes_nothing(tmp_path, before, words):
    path = tmp_path / "vserial"
    release = before(path, tmp_path)
    try:
        was = state(path)
        mark = state(mark_of(path))
        real = state(tmp_path / "real")
        descriptors = open_descriptors()
        with pytest.raises(LinkError) as refused:
            VirtualSerial(str(path))
        assert str(path) in str(refused.value)
        assert words in str(refused.value)
        assert state(path) == was
        assert state(mark_of(path)) == mark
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


def test_a_line_whose_link_was_taken_over_leaves_the_new_line_alone(tmp_path):
    path = tmp_path / "vserial"
    first = VirtualSerial(str(path))
    os.unlink(path)
    second = VirtualSerial(str(path))
    try:
        first.close()
        assert os.readlink(path) == second.target
        assert os.readlink(mark_of(path)).endswith(f"@{second.target}")
    finally:
        second.close()
    assert state(path) == state(mark_of(path)) == ("nothing",)


def run_tool(*args, cwd=None):
    return subprocess.run(["/usr/bin/python3", str(TOOL), *args], capture_output=True,
                          timeout=WAIT, stdin=subprocess.DEVNULL, cwd=cwd)


def test_program_runs_a_command_shows_its_lines_and_passes_its_status_on(tmp_path):
    path = tmp_path / "vserial"
    result = run_tool(str(path), "/bin/sh", "-c",
                      f'printf "0.20000\\n-1.50000\\n" > {path}; exit 3')
    assert result.returncode == 3
    errors = result.stderr.decode().splitlines()
    assert errors[0].startswith(f"virtual serial line: {path} -> /dev/pts/")
    assert errors[1:] == ["[serial] 0.20000", "[serial] -1.50000"]
    assert state(path) == state(mark_of(path)) == ("nothing",)


def test_program_reports_a_death_by_signal_as_the_shell_does(tmp_path):
    result = run_tool(str(tmp_path / "vserial"), "/bin/sh", "-c", "kill -TERM $$")
    assert result.returncode == 128 + 15


@pytest.mark.parametrize("args,status,message", [
    (["{file}", "/bin/true"], 1, "vserial.py: {file} is a regular file, not a link of this tool"),
    (["{link}", "/no/such/program"], 1, "vserial.py: cannot run /no/such/program"),
    ([], 2, "vserial.py: no DEVICE-PATH given (see --help)"),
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


def test_a_device_path_that_begins_with_a_dash_follows_a_double_dash(tmp_path):
    result = run_tool("--", "-line", "/bin/sh", "-c", 'readlink ./-line', cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().startswith("/dev/pts/")
    assert os.listdir(tmp_path) == []


class ToolOnPipes:
    """vserial.py running a command, its standard error read line by line."""

    def __init__(self, path, script):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(TOOL), str(path), "/bin/sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.errors = b""

    def wait_for_error_line(self, start):
        """The first line of standard error that begins with `start`."""
        deadline = time.monotonic() + WAIT
        while True:
            lines = [line for line in self.errors.decode().splitlines(keepends=True)
                     if line.startswith(start) and line.endswith("\n")]
            if lines:
                return lines[0].rstrip("\n")
            left = deadline - time.monotonic()
            ready = select.select([self.process.stderr], [], [], max(0.0, left))[0]
            assert ready, f"no {start!r} on standard error within {WAIT} s: {self.errors!r}"
            chunk = os.read(self.process.stderr.fileno(), 4096)
            assert chunk, f"standard error ended before {start!r}: {self.errors!r}"
            self.errors += chunk

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stderr.close()


@pytest.fixture
def tool_on_pipes():
    started = []

    def start(path, script):
        started.append(ToolOnPipes(path, script))
        return started[-1]

    yield start
    for tool in started:
        tool.close()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_stop_signal_is_passed_to_the_command_and_the_line_removed(tmp_path, tool_on_pipes,
                                                                     signum):
    path = tmp_path / "vserial"
    # The command says which signal reached it through its status.
    tool = tool_on_pipes(path, f'trap "exit 71" TERM; trap "exit 72" HUP; echo up > {path}; '
                               'while :; do sleep 0.05; done')
    tool.wait_for_error_line("[serial] up")
    tool.process.send_signal(signum)
    assert tool.process.wait(WAIT) == {signal.SIGTERM: 71, signal.SIGHUP: 72}[signum]
    assert state(path) == state(mark_of(path)) == ("nothing",)


def process_state_and_start(pid):
    """The state letter and the start time of process `pid`; None when no
    such process runs."""
    found = proc.fields(pid)
    return None if found is None else (found[proc.STATE], found[proc.START_TIME])


def process_ended(pid, start):
    """Whether the process `pid` that started at `start` has ended. Its
    number may by then be another process's: the start time tells them
    apart."""
    now = process_state_and_start(pid)
    return now is None or now[0] == "Z" or now[1] != start


def test_a_killed_run_ends_its_command_and_the_next_run_takes_its_place(tmp_path,
                                                                        tool_on_pipes):
    path = tmp_path / "vserial"
    tool = tool_on_pipes(path, f"echo $$ > {path}; exec sleep 600")
    command = int(tool.wait_for_error_line("[serial] ").removeprefix("[serial] "))
    started = process_state_and_start(command)[1]
    tool.process.kill()
    tool.process.wait()
    deadline = time.monotonic() + WAIT
    while not process_ended(command, started):
        assert time.monotonic() < deadline, f"command {command} outlived its killed line"
        time.sleep(0.01)
    # A SIGKILL leaves the link and its mark; the next line takes them over.
    assert os.path.islink(path) and os.path.islink(mark_of(path))
    line = VirtualSerial(str(path))
    line.close()
    assert state(path) == state(mark_of(path)) == ("nothing",)


def test_the_terminal_is_put_back_after_a_command_that_died_with_it_changed(tmp_path):
    session = TerminalSession(
        ["/usr/bin/python3", str(TOOL), str(tmp_path / "vserial"), "/bin/sh", "-c",
         "stty -icanon -echo; stty -a; kill -INT $$"])
    try:
        before = session.line_mode()
        assert before == LINE_MODE
        status = session.wait(WAIT)
        # The command did change the terminal before it died.
        assert b"-icanon" in session.output and b"-echo " in session.output, session.output
        assert status == 128 + signal.SIGINT
        assert session.line_mode() == before
    finally:
        session.close(WAIT)
