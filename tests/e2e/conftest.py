"""Shared fixtures of the end-to-end tests: the real program, on the target
that pytest's --target names (tests/conftest.py makes it, targets.py
lists the targets). Every wait has a limit that only stops a hang; a
failure says what was awaited and shows the tail of what the program
printed."""

import time

import pytest

import ports
import targets
from ports import PortTaken

DEFAULT_PORT = 10001
BIND_FAILED = "sockbind(): bind failed: Address already in use"
END_OF_CONNECTION = ["numrecChars = 0", "", "Reseting"]
PAUSE = "Waiting 2 Seconds to make sure socket data is cleaned from the network."


@pytest.fixture
def serial(target):
    with target.serial_line() as line:
        yield line


@pytest.fixture
def no_device(target):
    """The serial device is absent while the test runs."""
    with target.device_away():
        yield


@pytest.fixture
def held_port(target):
    """A port on which another process listens while the test runs."""
    with target.port_held() as port:
        yield port


def starter(target):
    """A factory start(*args) of programs on a terminal of `target`, and
    the list of those it started."""
    started = []

    def start(*args, **handed_on):
        started.append(target.start(*args, **handed_on))
        return started[-1]

    return start, started


@pytest.fixture
def program(target):
    """Factory: program(*args, **handed_on) starts the program on a
    terminal (targets.Target.start)."""
    start, started = starter(target)
    yield start
    for running in started:
        running.close()


@pytest.fixture
def program_in_private_network(target):
    """Factory like `program`, for programs in a network of the test's
    own, where every port is free whatever holds it elsewhere; skipped,
    with the reason, where the target cannot make one."""
    with target.private_network() as inside:
        start, started = starter(inside)
        yield start
        for running in started:
            running.close()


def on_a_free_port(start):
    """Calls `start(port)` with a free port and returns its result. Other
    tests pick ports at the same time, so the program may lose its port
    between the pick and its own bind: `start` then raises PortTaken and
    the next free port is tried."""
    try:
        # A port free on every address, since the program binds them all.
        return ports.on_a_free_port(start, host="0.0.0.0")
    except PortTaken as error:
        pytest.fail(str(error), pytrace=False)


def frame(payload):
    return b"\xfd" + payload + b"\xff"


def link_phase_lines(port, argument=None):
    lines = [] if argument is None else [f"using port {argument}"]
    return lines + ["Setting signal handler...", "...OK"] + cycle_lines(port)


def cycle_lines(port):
    return ["Initializing listening connection...", f"Listening on port {port}",
            "....OK", "Accepting connections..."]


def to_link_phase(program, *args):
    """Starts the program and leaves the menu with 'v'."""
    console = program(*args)
    console.start()
    console.press("v", menu_after=False)
    return console


def start_listening(program, args, expected):
    """Starts the program with `args`, leaves the menu and reads the lines
    `expected` of the link phase up to "Accepting connections...". Raises
    PortTaken when, in place of the listening line, the bind failed because
    the port was taken (the program has then ended with 255)."""
    console = to_link_phase(program, *args)
    listening_at = expected.index("Initializing listening connection...") + 1
    console.expect_lines(expected[:listening_at])
    first = console.read_lines(1)
    if first == [BIND_FAILED] and console.wait_exit()[0] == 255:
        raise PortTaken()
    console.compare_lines(expected[listening_at:listening_at + 1], first)
    console.expect_lines(expected[listening_at + 1:])
    return console


def listening_server(program):
    """The program in the link phase on a free port, waiting for a client;
    returns it and the port."""
    def start(port):
        return start_listening(program, [str(port)], link_phase_lines(port, port)), port

    return on_a_free_port(start)


def serve(console, port, source=targets.LOOPBACK):
    """Connects a client from address `source` to the program `console`
    and reads the announcement; returns the client."""
    client = console.target.connect(port, source)
    console.expect_lines([f"Connection accepted from {console.target.announced_address(source)}",
                          "."])
    return client


def in_the_pause(console, step):
    """Reads the pause line, then holds the program still in its sleep and
    takes `step()` there; then lets the program go on. Held, the program
    cannot leave its pause, so the step lands inside it however slowly the
    program runs. Skipped only when the test itself could not act within
    the pause."""
    console.target.require(targets.SLEEP_CALLS)
    console.expect_lines([PAUSE])
    given_up = time.monotonic() + 2
    while True:
        console.hold_still()
        if console.current_call() in console.target.sleep_calls:
            break
        # Between the pause line and the sleep: let it go on into the sleep.
        console.go_on()
        if time.monotonic() > given_up:
            pytest.skip("the machine was too busy for the test to act within the 2 s pause")
        time.sleep(0.001)
    try:
        return step()
    finally:
        console.go_on()
