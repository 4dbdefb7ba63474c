"""The serial line: it belongs to one program at a time, and every setpoint
line reaches it whole, however long the far end holds it up."""

import signal
import struct
import time

import pytest

from targets import SERIAL_STALL, startup_lines


def expect_refused(target):
    """A copy started now is refused: the report, status 255, no menu, and
    nothing sent (the caller looks at the line)."""
    result = target.run_piped(b"p")
    assert result.returncode == 255, result.stderr.decode(errors="replace")
    assert result.stdout.decode() == startup_lines(target.device)[0] + "\n"
    assert result.stderr.decode() == f"{target.device}: in use by another program\n"


def expect_served(target, serial, sent_before):
    """A copy started now opens the line and sends its setpoint."""
    result = target.run_piped(b"p")
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert serial.wait_for_lines(len(sent_before) + 1, 10) == sent_before + [b"0.20000"]


def by_e(console):
    console.press("e", menu_after=False)
    return 0


def by_ctrl_c(console):
    console.wait_key_mode()
    console.send("\x03")
    return -signal.SIGINT


def by_sigkill(console):
    console.signal(signal.SIGKILL)
    return -signal.SIGKILL


@pytest.mark.parametrize("end", [by_e, by_ctrl_c, by_sigkill])
def test_a_second_copy_is_refused_until_the_first_has_ended(target, program, serial, end):
    first = program()
    first.start()
    assert first.press("p") == ["turn =0.200"]
    expect_refused(target)
    # The first goes on sending, and the second sent nothing in between.
    assert first.press("p") == ["turn =0.400"]
    assert serial.wait_for_lines(2, 10) == [b"0.20000", b"0.40000"]
    status = end(first)
    assert first.wait_exit()[0] == status
    # However it ended, the line is free again.
    expect_served(target, serial, [b"0.20000", b"0.40000"])


def test_a_copy_is_refused_while_another_program_holds_the_lock(target, serial):
    with target.device_locked():
        expect_refused(target)
    expect_served(target, serial, [])


# The keys 'p' of the stalled line's run: enough lines to fill the far
# end's queue and then to fill it again after each round of reading.
PRESSES = 12000
ROUNDS = 3
TURN_STEP = 0.2


def turn_lines(presses):
    """The lines that `presses` presses of 'p' send from the start: the
    turn value in single precision, stepped in double precision."""
    lines, turn = [], 0.0
    for _ in range(presses):
        turn = struct.unpack("f", struct.pack("f", turn + TURN_STEP))[0]
        lines.append(b"%.5f" % turn)
    return lines


def wait_until(run, target, what, done):
    started = time.monotonic()
    while not done():
        assert run.poll() is None, f"the program ended before {what}: {run.output(tail=1500)}"
        assert time.monotonic() - started < target.timeout, (
            f"waited {target.timeout} s in vain for {what}")
        time.sleep(0.005)


def read_to_the_end(run, target, serial):
    """Reads the line until the program has ended and nothing is left."""
    grew = time.monotonic()
    while True:
        ended = run.poll() is not None
        if serial.pump(0 if ended else 0.05):
            grew = time.monotonic()
        elif ended:
            return
        assert time.monotonic() - grew < target.timeout, (
            f"the line stayed silent for {target.timeout} s while the program ran")


def test_setpoint_lines_reach_a_line_held_up_and_a_stopped_program_whole(target, serial):
    """The far end reads nothing until the program's write blocks; the
    program is then stopped and continued, which cuts the blocked write
    short. Every line that reaches the far end is whole, in its order."""
    target.require(SERIAL_STALL)
    run = target.start_to_file([], b"p" * PRESSES)
    try:
        for _ in range(ROUNDS):
            wait_until(run, target, "a blocked write on the serial line",
                       lambda: run.process_state() == "S" and run.current_call()
                       in target.write_calls)
            run.send_signal(signal.SIGSTOP)
            wait_until(run, target, "the program to stop",
                       lambda: run.process_state() in ("T", "t"))
            run.send_signal(signal.SIGCONT)
            # Room for a few hundred lines more, so the next round blocks
            # at another place in a line.
            assert serial.pump(target.timeout, limit=4096)
        read_to_the_end(run, target, serial)
        assert run.wait(target.timeout) == 0
    finally:
        if run.poll() is None:
            run.kill()
            run.wait(target.timeout)
    output = run.output()
    run.remove()
    assert serial.lines() == turn_lines(PRESSES)
    assert "wrote" not in output
