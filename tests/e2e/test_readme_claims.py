"""What the manual tells a newcomer about the port argument, about an
overlong setpoint line and about a stock client, tried on the real
program."""

import os
import subprocess

import pytest

import targets
from conftest import BIND_FAILED, END_OF_CONNECTION, frame, listening_server, serve, to_link_phase
from targets import MENU, startup_lines

# What the C library's atoi makes of a number beyond the range of int (the
# C standard leaves it open): with a 64-bit long the number keeps its low
# 32 bits, with a 32-bit long (the board) it is clamped to the largest int.
ATOI_OF_TOO_LARGE = {"99999999999": {1215752191, 2147483647}}


@pytest.mark.parametrize("argument", ["-1", "99999999999"])
def test_the_listening_line_shows_atoi_of_the_port_and_its_low_16_bits_listen(program, serial,
                                                                              argument):
    console = to_link_phase(program, argument)
    console.expect_lines([f"using port {argument}", "Setting signal handler...", "...OK",
                          "Initializing listening connection..."])
    first = console.read_lines(1)[0]
    if first == BIND_FAILED:
        pytest.skip(f"the port that {argument} gives is held by another process")
    shown = int(first.removeprefix("Listening on port "))
    assert shown in ATOI_OF_TOO_LARGE.get(argument, {int(argument)}), first
    console.expect_lines(["....OK", "Accepting connections..."])
    serve(console, shown & 0xFFFF).close()
    console.expect_lines(END_OF_CONNECTION)


def unprivileged_port_start():
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as setting:
        return int(setting.read())


def output_up_to_the_bind(target, port):
    """What "pv" prints up to a bind on `port` that fails: the menu phase
    runs in full, since the port is looked at first after v."""
    return startup_lines(target.device) + MENU + ["turn =0.200"] + MENU + [
        f"using port {port}", "Setting signal handler...", "...OK",
        "Initializing listening connection..."]


def without_the_right_to_bind_low_ports():
    """A command prefix that runs the program without the right to bind
    ports below the unprivileged start, as a normal user has it."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service"]


def test_a_privileged_port_fails_only_at_v_as_a_normal_user(target, serial):
    target.require(targets.LOCAL_PROCESS)
    start = unprivileged_port_start()
    if start == 0:
        pytest.skip("this machine lets every user bind every port")
    port = start - 1
    result = subprocess.run([*without_the_right_to_bind_low_ports(), *target.command([str(port)])],
                            input=b"pv", capture_output=True, timeout=target.timeout)
    assert result.returncode == 255
    assert result.stdout.decode().splitlines() == output_up_to_the_bind(target, port)
    assert result.stderr.decode() == "sockbind(): bind failed: Permission denied\n"
    assert serial.wait_for_lines(1, target.timeout) == [b"0.20000"]


def test_a_taken_port_fails_only_at_v(target, serial, held_port):
    result = target.run_piped(b"pv", str(held_port))
    assert result.returncode == 255
    assert result.stdout.decode().splitlines() == output_up_to_the_bind(target, held_port)
    assert result.stderr.decode() == BIND_FAILED + "\n"
    assert serial.wait_for_lines(1, target.timeout) == [b"0.20000"]


PROMPT = "Enter Desired Velocity Setpoint"
KEPT = "0" * 186 + "25"  # 188 characters: the setpoint 25


@pytest.mark.parametrize("line,answers,sent", [
    # 188 characters and Enter fit: nothing is left over.
    (KEPT, [], []),
    # The 189th character is dropped; the Enter is left, and is no key.
    (KEPT + "9", [[]], []),
    # What follows the 189th character is read by the menu key by key.
    (KEPT + "9p", [["turn =0.200"], []], [b"0.20000"]),
    ("5" + "x" * 187 + "ppp", [["turn =0.200"], ["turn =0.400"], []], [b"0.20000", b"0.40000"]),
])
def test_an_overlong_setpoint_line_keeps_188_characters_and_drops_the_189th(target, serial, line,
                                                                            answers, sent):
    result = target.run_piped(b"s" + line.encode() + b"\n")
    assert result.returncode == 0
    setpoint = 25.0 if line.startswith(KEPT) else 5.0
    lines = startup_lines(target.device) + MENU + [PROMPT, f"DVel = {setpoint:.3f}"] + MENU
    for answer in answers:
        lines += answer + MENU
    assert result.stdout.decode() == "\n".join(lines) + "\n"
    expected = [f"{setpoint:.5f}".encode()] + sent
    assert serial.wait_for_lines(len(expected), target.timeout) == expected


def test_socat_as_the_client_ends_when_its_input_ends(target, program, serial):
    target.require(targets.LOCAL_PROCESS)
    console, port = listening_server(program)
    sent = subprocess.run(["socat", "-u", "-", f"TCP:127.0.0.1:{port}"],
                          input=frame(b"abc"), capture_output=True, timeout=target.timeout)
    assert sent.returncode == 0, sent.stderr
    console.expect_lines(["Connection accepted from 127.0.0.1", ".", "New Test String:abc 4"]
                         + END_OF_CONNECTION)
