"""The operator console: start-up, menu keys, turn steps, setpoint entry,
and what goes out on the serial line."""

import contextlib
import os
import re
import resource
import signal
import time

import pytest

from conftest import listening_server
import targets
from targets import MENU, startup_lines


def test_startup_text_and_nothing_sent_before_a_key(program, serial):
    console = program()
    console.start()
    # The first thing on the line is the answer to the first key.
    assert console.press("p") == ["turn =0.200"]
    assert serial.wait_for_lines(1, 10) == [b"0.20000"]


def test_turn_steps_snap_to_zero_against_the_direction(program, serial):
    console = program()
    console.start()
    shown = [console.press(key) for key in "pppqq"]
    assert shown == [["turn =0.200"], ["turn =0.400"], ["turn =0.600"],
                     ["turn =0.000"], ["turn =-0.200"]]
    assert serial.wait_for_lines(5, 10) == [
        b"0.20000", b"0.40000", b"0.60000", b"0.00000", b"-0.20000"]


@pytest.mark.parametrize("key,presses,shown,sent", [
    ("p", 51, "turn =10.200", b"10.20000"),
    # Each step is rounded back to single precision, so the error adds up.
    ("p", 52, "turn =10.400", b"10.39999"),
    ("q", 52, "turn =-10.400", b"-10.39999"),
])
def test_turn_drift_over_many_presses(program, serial, key, presses, shown, sent):
    console = program()
    console.start()
    for _ in range(presses - 1):
        console.press(key)
    assert console.press(key) == [shown]
    assert serial.wait_for_lines(presses, 30)[-1] == sent


@pytest.mark.parametrize("typed,shown,sent", [
    ("1.5", "DVel = 1.500", b"1.50000"),
    ("-3", "DVel = -3.000", b"-3.00000"),
    ("", "Error: DVel not changed", b"0.00000"),
    ("abc", "Error: Non numerical value typed", b"0.00000"),
    ("   ", "DVel = 0.000", b"0.00000"),
    ("2.5xyz", "DVel = 2.500", b"2.50000"),
    ("1.23456789", "DVel = 1.235", b"1.23457"),
    # Only a finite value is a velocity: infinity and not-a-number are
    # refused as a text that is no number; a finite one of any size is taken.
    ("1e39", "Error: Non numerical value typed", b"0.00000"),
    ("-1e39", "Error: Non numerical value typed", b"0.00000"),
    ("inf", "Error: Non numerical value typed", b"0.00000"),
    ("-infinity", "Error: Non numerical value typed", b"0.00000"),
    ("nan", "Error: Non numerical value typed", b"0.00000"),
    ("1e30", "DVel = 1000000015047466219876688855040.000",
     b"1000000015047466219876688855040.00000"),
])
def test_setpoint_entry_outcomes(program, serial, typed, shown, sent):
    console = program()
    console.start()
    console.press("s", menu_after=False)
    console.type_line(typed)
    # The typed line is echoed by the terminal, then the program answers.
    assert console.read_lines(2) == [typed, shown]
    console.expect_lines(MENU)
    assert serial.wait_for_lines(1, 10) == [sent]


@pytest.mark.parametrize("typed,shown", [
    ("", "Error: DVel not changed"),
    ("abc", "Error: Non numerical value typed"),
    ("  ", "DVel = 2.500"),
])
def test_setpoint_errors_keep_and_resend_the_value(program, serial, typed, shown):
    console = program()
    console.start()
    console.press("s", menu_after=False)
    console.type_line("2.5")
    console.read_lines(2)
    console.expect_lines(MENU)
    console.press("s", menu_after=False)
    console.type_line(typed)
    assert console.read_lines(2) == [typed, shown]
    assert serial.wait_for_lines(2, 10) == [b"2.50000", b"2.50000"]


def test_other_keys_only_show_the_menu_again_and_are_not_echoed(program, serial):
    console = program()
    console.start()
    # Each one byte: the text "\xff" would go out as the two bytes of its
    # UTF-8 form, two keys and two menus.
    for key in ["E", "V", "S", "Q", "P", "\r", " ", "x", "\x00", b"\xff", "1"]:
        assert console.press(key) == [], f"key {key!r}"
    console.press("p")
    assert serial.wait_for_lines(1, 10) == [b"0.20000"]


def test_e_ends_with_status_0_and_prints_nothing_more(program, serial):
    console = program()
    console.start()
    console.press("p")
    console.press("e", menu_after=False)
    status, rest = console.wait_exit()
    assert (status, rest) == (0, "")
    assert serial.wait_for_lines(1, 10) == [b"0.20000"]


def test_missing_device_ends_with_status_255(target, no_device):
    result = target.run_piped(b"")
    assert result.returncode == 255
    assert result.stdout.decode() == startup_lines(target.device)[0] + "\n"
    assert result.stderr.decode() == f"{target.device}: No such file or directory\n"


PROMPT = "Enter Desired Velocity Setpoint"


@pytest.mark.parametrize("stdin,answers,sent", [
    # Only a line feed is taken off the line: a last line without one keeps
    # every character, and so does a line with a zero byte in it.
    (b"s2.5", [[PROMPT, "DVel = 2.500"]], [b"2.50000"]),
    (b"s12", [[PROMPT, "DVel = 12.000"]], [b"12.00000"]),
    (b"s12\0\n", [[PROMPT, "DVel = 12.000"]], [b"12.00000"]),
    (b"s2.5\n", [[PROMPT, "DVel = 2.500"]], [b"2.50000"]),
    # End of input while the setpoint is awaited counts as an empty line.
    (b"pqs", [["turn =0.200"], ["turn =0.000"], [PROMPT, "Error: DVel not changed"]],
     [b"0.20000", b"0.00000", b"0.00000"]),
    # Only the first 189 characters of an overlong line count; the rest is
    # read key by key at the menu, its line feed too.
    (b"s" + b"0" * 186 + b"259pp\n",
     [[PROMPT, "DVel = 259.000"], ["turn =0.200"], ["turn =0.400"], []],
     [b"259.00000", b"0.20000", b"0.40000"]),
])
def test_standard_input_from_a_pipe_ends_the_program(target, serial, stdin, answers, sent):
    """Each key's answer stands between the menu before it and the menu
    after it; the end of input then ends the program."""
    result = target.run_piped(stdin)
    assert result.returncode == 0
    lines = startup_lines(target.device) + MENU
    for answer in answers:
        lines += answer + MENU
    assert result.stdout.decode() == "\n".join(lines) + "\n"
    assert serial.wait_for_lines(len(sent), 10) == sent


def device_descriptors(console):
    """The file status flags of each descriptor that the program holds on
    the serial device."""
    device = os.path.realpath(console.target.device)
    return [flags for target, flags in console.open_files() if target == device]


def at_the_menu(program):
    console = program()
    console.start()
    return console


def in_the_link_phase(program):
    return listening_server(program)[0]


@pytest.mark.parametrize("phase", [at_the_menu, in_the_link_phase])
def test_serial_device_is_held_open_once_read_write_and_blocking(program, serial, phase):
    """Opened non-blocking, the device is switched to blocking at start-up,
    so that a setpoint line is never cut short by EAGAIN; it stays open
    into the link phase."""
    console = phase(program)
    flags = device_descriptors(console)
    assert len(flags) == 1, flags
    assert flags[0] & os.O_ACCMODE == os.O_RDWR
    assert flags[0] & os.O_NONBLOCK == 0


def waiting_for_a_key(console):
    console.wait_key_mode()
    return ""


def waiting_for_the_setpoint(console):
    console.press("s", menu_after=False)
    console.expect_text(PROMPT + "\r\n")
    # The terminal is back in line mode with echo, so it shows the Ctrl-C.
    return "^C"


@contextlib.contextmanager
def from_a_terminal():
    yield


@contextlib.contextmanager
def from_a_background_script():
    """A shell script runs its background commands with SIGINT and SIGQUIT
    ignored, and nohup ignores SIGHUP; the tests' own run may be one of
    them, and must not hand that on to the program it signals."""
    ignored = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP)
    kept = [signal.signal(number, signal.SIG_IGN) for number in ignored]
    try:
        yield
    finally:
        for number, action in zip(ignored, kept):
            signal.signal(number, action)


@pytest.mark.parametrize("started", [from_a_terminal, from_a_background_script])
@pytest.mark.parametrize("where", [waiting_for_a_key, waiting_for_the_setpoint])
def test_ctrl_c_in_the_menu_phase_ends_the_program_by_the_signal(program, serial, where, started):
    with started():
        console = program()
    console.start()
    echoed = where(console)
    console.send("\x03")
    assert console.wait_exit() == (-signal.SIGINT, echoed)


def test_keys_typed_behind_the_setpoint_line_act_at_the_menu(program, serial):
    """The line and two more lines typed at once: the terminal hands the
    setpoint entry only the first, the rest waits in the terminal until the
    menu reads it key by key. Switching the terminal back to keys must not
    throw it away."""
    console = program()
    console.start()
    console.press("s", menu_after=False)
    console.type_line("1.5\rpp")
    # The line's echo is on until the menu reads keys again: a "pp" that
    # reaches a slow board's terminal only after the line was taken is
    # echoed between that answer and the menu behind it.
    console.expect_text("DVel = 1.500\r\n")
    for shown in ["turn =0.200", "turn =0.400"]:
        console.expect_text(shown + "\r\n" + "\r\n".join(MENU) + "\r\n")
    assert serial.wait_for_lines(3, 10) == [b"1.50000", b"0.20000", b"0.40000"]


@pytest.fixture
def no_core_files():
    """SIGQUIT's default action dumps core: none of it in the test's way."""
    kept = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, kept[1]))
    yield
    resource.setrlimit(resource.RLIMIT_CORE, kept)


@pytest.mark.parametrize("started", [from_a_terminal, from_a_background_script])
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                                    signal.SIGUSR1, signal.SIGALRM],
                         ids=lambda number: signal.Signals(number).name)
def test_a_signal_in_the_key_read_puts_the_terminal_back_and_ends_the_program_by_it(
        program, serial, no_core_files, number, started):
    with started():
        console = program()
    console.start()
    console.wait_key_mode()
    console.signal(number)
    assert console.wait_exit()[0] == -number
    assert console.in_line_mode(), "the terminal was left without line mode and echo"


@pytest.mark.parametrize("closed,stdin,status,sent", [
    # The menu reads the end of its input at once, not keys from the line.
    (0, b"", 0, []),
    # The console's lines and the error reports go nowhere, not out on the
    # line: only the setpoint is sent.
    (1, b"pv", 255, [b"0.20000"]),
    (2, b"pv", 255, [b"0.20000"]),
])
def test_a_closed_standard_descriptor_never_becomes_the_serial_line(target, serial, held_port,
                                                                    closed, stdin, status, sent):
    target.require(targets.CLOSED_DESCRIPTOR)
    result = target.run_piped_with_closed(closed, stdin, str(held_port))
    assert result.returncode == status, result.stderr.decode(errors="replace")[-1500:]
    # Everything the program wrote is on the line by the time it has ended.
    assert serial.wait_for_lines(len(sent), target.timeout) == sent
    serial.pump(0)
    assert bytes(serial.received) == b"".join(line + b"\n" for line in sent)


@pytest.mark.parametrize("option,answer", [
    ("--help", r"Usage: setpoint_link \[PORT\]\n(.+\n)+"),
    ("--version", r"setpoint_link \d+\.\d+\.\d+\n"),
])
def test_help_and_version_answer_before_anything_is_opened(target, no_device, option, answer):
    result = target.run_piped(b"", option)
    assert (result.returncode, result.stderr) == (0, b"")
    assert re.fullmatch(answer, result.stdout.decode())
    if option == "--help":
        assert target.device in result.stdout.decode()


def test_help_beside_another_argument_is_no_option(target, no_device):
    # Two arguments are ignored, as for the port: the program starts.
    result = target.run_piped(b"", "--help", "10002")
    assert result.returncode == 255
    assert result.stdout.decode() == startup_lines(target.device)[0] + "\n"


def test_ctrl_z_and_fg_in_the_key_read_leave_the_shell_and_the_keys_their_modes(target, serial):
    """Stopped, the program hands the shell the terminal as it found it;
    brought back, its key read goes on without Enter and without echo."""
    target.require(targets.JOB_CONTROL)
    console = target.start_as_job()
    try:
        console.start()
        console.wait_key_mode()
        console.send("\x1a")
        console.expect_text("Stopped")
        console.expect_text("$ ")
        assert console.in_line_mode(), "the shell got the terminal without line mode and echo"
        console.send("fg\r")
        # The typed command, then the shell names the job it brings back.
        console.read_lines(2)
        assert console.press("p") == ["turn =0.200"], "the key was echoed or waited for Enter"
        assert serial.wait_for_lines(1, 10) == [b"0.20000"]
    finally:
        console.close()


def test_a_signal_ignored_at_the_start_stays_ignored_in_the_key_read(target, program, serial):
    """nohup starts the program with SIGHUP ignored: a hang-up in the key
    read must not end it."""
    target.require(targets.HANDED_ON)
    console = program(ignored=(signal.SIGHUP,))
    console.start()
    console.wait_key_mode()
    console.signal(signal.SIGHUP)
    assert console.press("p") == ["turn =0.200"]
    console.press("e", menu_after=False)
    assert console.wait_exit() == (0, "")


def test_keys_act_at_once_with_the_output_in_a_file(target, serial):
    """The key mode belongs on the terminal the keys come from, also when
    standard output is no terminal."""
    target.require(targets.HANDED_ON)
    console = target.start(output_in_file=True)
    try:
        console.wait_key_mode()
        console.send("p")
        assert serial.wait_for_lines(1, 10) == [b"0.20000"]
        console.wait_key_mode()
        console.send("e")
        assert console.wait_exit()[0] == 0
        assert console.output_file_text().split("\n") == (
            startup_lines(target.device) + MENU + ["turn =0.200"] + MENU + [""])
    finally:
        console.close()


def test_a_terminal_left_non_blocking_waits_for_the_key(target, program, serial):
    """An earlier program may leave the terminal non-blocking: a read that
    finds no key yet waits for one rather than ending the program."""
    target.require(targets.HANDED_ON)
    console = program(nonblocking=True)
    console.start()
    console.wait_key_mode()
    wait_asleep(console)
    assert console.press("p") == ["turn =0.200"]
    assert serial.wait_for_lines(1, 10) == [b"0.20000"]


def wait_asleep(console):
    """Waits until the program sleeps; fails if it ends first."""
    started = time.monotonic()
    while (state := console.process_state()) != "S":
        if state == "Z":
            console.fail("the program ended instead of waiting for a key")
        if time.monotonic() - started > console.target.timeout:
            console.fail(f"waited {console.target.timeout} s in vain for the program to sleep")
        time.sleep(0.005)


def test_ctrl_d_at_the_setpoint_prompt_is_an_empty_line_and_the_menu_goes_on(program, serial):
    console = program()
    console.start()
    console.press("s", menu_after=False)
    console.expect_text(PROMPT + "\r\n")
    console.send("\x04")
    console.expect_lines(["Error: DVel not changed"] + MENU)
    assert console.press("p") == ["turn =0.200"]
    console.press("e", menu_after=False)
    assert console.wait_exit() == (0, "")
    assert serial.wait_for_lines(2, 10) == [b"0.00000", b"0.20000"]
