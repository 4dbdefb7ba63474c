"""The link server phase: port argument, connection cycles, frames on the
console, interrupts and exit statuses."""

import signal
import time

import pytest

from conftest import (BIND_FAILED, DEFAULT_PORT, END_OF_CONNECTION, PAUSE, PortTaken, cycle_lines,
                      frame, in_the_pause, link_phase_lines, listening_server, on_a_free_port,
                      serve, start_listening, to_link_phase)
from targets import (CLIENT_ADDRESS, HANDED_ON, KEEPALIVE_TIMES, LOOPBACK, MENU, PACKET_FILTER,
                     PORT_SHARING, Client, startup_lines)


@pytest.mark.parametrize("arguments", [
    [],
    # Only a single argument counts.
    ["10002", "extra"],
])
def test_phase_start_on_the_default_port(program_in_private_network, serial, arguments):
    """In a network of the test's own the default port is free, whatever
    holds it elsewhere on the machine."""
    try:
        console = start_listening(program_in_private_network, arguments,
                                  link_phase_lines(DEFAULT_PORT))
    except PortTaken:
        pytest.fail(f"port {DEFAULT_PORT} was taken in the test's own network", pytrace=False)
    serve(console, DEFAULT_PORT).close()
    console.expect_lines(END_OF_CONNECTION)


@pytest.mark.parametrize("arguments,listening", [
    (["{port}"], "{port}"),
    # Only the low 16 bits of a large number count, it is printed as given.
    (["{big}"], "{big}"),
])
def test_phase_start_and_listening_port(program, serial, arguments, listening):
    def start(port):
        fill = {"port": port, "big": port + 65536}
        argv = [a.format(**fill) for a in arguments]
        shown = listening.format(**fill)
        return start_listening(program, argv, link_phase_lines(shown, shown)), port

    console, port = on_a_free_port(start)
    serve(console, port).close()
    console.expect_lines(END_OF_CONNECTION)


@pytest.mark.parametrize("source", [
    "127.0.0.1",
    # Distinct octets show their order; one above 127 shows its sign.
    "127.1.2.3",
    "127.200.0.9",
])
def test_announcement_shows_the_client_address(target, program, serial, source):
    if source != LOOPBACK:
        target.require(CLIENT_ADDRESS)
    console, port = listening_server(program)
    client = serve(console, port, source)
    client.send(frame(b"from " + source.encode()))
    console.expect_lines([f"New Test String:from {source} {len(source) + 6}"])
    client.close()
    console.expect_lines(END_OF_CONNECTION)


def test_non_numeric_argument_listens_on_port_0(program, serial):
    console = to_link_phase(program, "abc")
    console.expect_lines(link_phase_lines(0, "abc"))


@pytest.mark.parametrize("argument,port", [
    # A leading zero makes no octal number, and 0x no hexadecimal one: the
    # x is the first character that is no digit.
    ("010", 10),
    ("0x10", 0),
])
def test_port_argument_reads_decimal_digits_only(program_in_private_network, serial, argument,
                                                 port):
    """In a network of the test's own, port 10 is free, and may be bound."""
    console = start_listening(program_in_private_network, [argument],
                              link_phase_lines(port, argument))
    if port != 0:
        serve(console, port).close()
        console.expect_lines(END_OF_CONNECTION)


def test_frames_are_printed_as_they_arrive(program, serial):
    console, port = listening_server(program)
    client = serve(console, port)
    client.send(b"noise\xff" + frame(b"abc"))
    console.expect_lines(["New Test String:abc 4"])
    client.send(b"\xfdhello ")
    client.send(b"world\xff" + frame(b""))
    console.expect_lines(["New Test String:hello world 12", "New Test String: 1"])
    client.close()
    console.expect_lines(END_OF_CONNECTION)


LONGEST = 2048  # payload bytes a frame can hold


def printed(payload):
    """The line the program prints for a closed frame of `payload`."""
    return b"New Test String:%s %d" % (payload.split(b"\0")[0], len(payload) + 1)


@pytest.mark.parametrize("sent,lines", [
    # A zero byte ends the printed text, not the count.
    (frame(b"a\0b"), [printed(b"a\0b")]),
    # Inside a frame 0xFD is a payload byte.
    (frame(b"a\xfdb"), [printed(b"a\xfdb")]),
    (frame(b"m" * LONGEST), [printed(b"m" * LONGEST)]),
    # One byte more cuts the frame short; the rest, up to the next 0xFD,
    # is dropped.
    (frame(b"n" * (LONGEST + 1)) + b"rest\xff" + frame(b"after"),
     [b"TXerrors = 1", printed(b"n" * LONGEST), printed(b"after")]),
], ids=["zero byte", "start byte", "longest", "overlong"])
def test_frame_contents_as_printed(program, serial, sent, lines):
    console, port = listening_server(program)
    client = serve(console, port)
    client.send(sent)
    console.expect_raw_lines(lines)
    client.close()
    console.expect_lines(END_OF_CONNECTION)


def test_open_frame_goes_on_with_the_next_client(program, serial):
    console, port = listening_server(program)
    client = serve(console, port)
    client.send(b"\xfdab")
    client.close()
    console.expect_lines(END_OF_CONNECTION + [PAUSE] + cycle_lines(port))
    client = serve(console, port)
    # The next client's 0xFD is payload of the frame still open.
    client.send(frame(b"x"))
    console.expect_raw_lines([printed(b"ab\xfdx")])
    client.close()


def test_overlong_frames_are_counted_across_clients(program, serial):
    console, port = listening_server(program)
    for count in (1, 2):
        client = serve(console, port)
        client.send(frame(b"o" * (LONGEST + 1)))
        console.expect_raw_lines([b"TXerrors = %d" % count, printed(b"o" * LONGEST)])
        client.close()
        console.expect_lines(END_OF_CONNECTION + [PAUSE] + cycle_lines(port))


def test_frame_sent_at_once_after_connecting_is_read(target, program, serial):
    """Bytes that arrive before signal-driven input is armed raise no
    signal; they must be read all the same."""
    console, port = listening_server(program)
    client = target.connect(port)
    client.send(frame(b"early"))
    console.expect_lines([f"Connection accepted from {target.announced_address()}", ".",
                          "New Test String:early 6"])
    client.close()


def expect_next_cycle_served(console, port):
    """After the pause the server listens again and serves a new client."""
    console.expect_lines(cycle_lines(port))
    expect_a_client_served(console, port)


def expect_a_client_served(console, port):
    client = serve(console, port)
    client.send(frame(b"next"))
    console.expect_lines(["New Test String:next 5"])
    client.close()


def test_client_close_pauses_then_listens_again_on_the_same_port(target, program, serial):
    console, port = listening_server(program)
    serve(console, port).close()
    console.expect_lines(END_OF_CONNECTION)
    assert in_the_pause(console, lambda: target.listens(port)) is False
    expect_next_cycle_served(console, port)


@pytest.mark.parametrize("leave,count", [(Client.close, 0), (Client.reset, -1)])
def test_client_leaving_gives_a_pause_of_two_seconds(target, program, serial, leave, count):
    console, port = listening_server(program)
    client = serve(console, port)
    # From before the pause line can be printed to after the next listening
    # line was read, on the program's own clock: the span holds the whole
    # pause, so a slow machine only makes it longer.
    left = target.clock()
    leave(client)
    console.expect_lines([f"numrecChars = {count}", "", "Reseting", PAUSE] + cycle_lines(port))
    assert target.clock() - left >= 1.9
    expect_a_client_served(console, port)


def test_second_client_waits_unserved_and_is_dropped(target, program, serial):
    console, port = listening_server(program)
    first = serve(console, port)
    queued = target.connect(port)  # taken into the backlog, never accepted
    queued.send(frame(b"queued"))
    first.send(frame(b"first"))
    console.expect_lines(["New Test String:first 6"])
    first.close()
    console.expect_lines(END_OF_CONNECTION + [PAUSE])
    # Closing the listening socket dropped the queued connection.
    assert queued.dropped()
    expect_next_cycle_served(console, port)


def test_interrupt_while_serving_ends_with_status_0_and_frees_the_port_at_once(program, serial):
    console, port = listening_server(program)
    client = serve(console, port)
    console.signal(signal.SIGINT)
    console.expect_lines(["", "Terminating"])
    assert console.wait_exit() == (0, "")
    # The program closed the connection first, so it stays on the port for a
    # while (TIME_WAIT); a program started again at once must bind all the
    # same. Nothing else can take the port meanwhile: a bind without
    # SO_REUSEADDR conflicts with that connection too.
    client.close()
    try:
        again = start_listening(program, [str(port)], link_phase_lines(port, port))
    except PortTaken:
        pytest.fail(f"started again at once, the program could not bind port {port}")
    expect_a_client_served(again, port)


def test_interrupt_while_waiting_for_a_client_ends_with_status_255(program, serial):
    console, port = listening_server(program)
    console.signal(signal.SIGINT)
    console.expect_lines(["", "Terminating", "connaccept(): error", ": Bad file descriptor"])
    assert console.wait_exit() == (255, "")


def test_interrupt_during_the_pause_serves_one_more_client_then_ends(program, serial):
    console, port = listening_server(program)
    serve(console, port).close()
    console.expect_lines(END_OF_CONNECTION)
    in_the_pause(console, lambda: console.signal(signal.SIGINT))
    console.expect_lines(["", "Terminating"] + cycle_lines(port))
    client = serve(console, port)
    assert console.wait_exit() == (0, "")
    client.close()


def expect_bind_failed(program, port):
    console = to_link_phase(program, str(port))
    console.expect_lines(["using port %d" % port, "Setting signal handler...", "...OK",
                          "Initializing listening connection...",
                          BIND_FAILED])
    assert console.wait_exit() == (255, "")


def test_port_already_held_ends_with_status_255(program, serial, held_port):
    expect_bind_failed(program, held_port)


def test_port_held_with_reuse_port_set_ends_with_status_255_all_the_same(target, program,
                                                                         serial):
    """SO_REUSEADDR lets the program bind beside connections left on the
    port, never beside a listener; SO_REUSEPORT on both sides would."""
    target.require(PORT_SHARING)
    with target.port_held(share=True) as port:
        expect_bind_failed(program, port)


def test_descriptor_count_stays_flat_over_cycles(program, serial):
    console, port = listening_server(program)
    counts = []
    for cycle in range(4):
        client = serve(console, port)
        client.send(frame(b"cycle %d" % cycle))
        console.expect_lines([f"New Test String:cycle {cycle} 8"])
        counts.append(len(console.open_files()))
        client.close()
        console.expect_lines(END_OF_CONNECTION + [PAUSE] + cycle_lines(port))
    assert len(set(counts)) == 1, counts


def test_output_order_with_standard_output_in_a_file(target, serial):
    """Main-flow messages and the receiver's lines keep their order when
    standard output is a file, also under a stream of many frames."""
    payloads = [b"%06d" % n + b"x" * 90 for n in range(target.flood_frames)]
    proc, client, port = on_a_free_port(lambda port: start_to_file(target, port))
    try:
        client.send(b"".join(frame(p) for p in payloads))
        client.close()
        wait_for_text(target, proc, "\n".join([PAUSE] + cycle_lines(port)))
        proc.send_signal(signal.SIGINT)
    except BaseException:
        proc.kill()
        raise
    lines = lines_once_ended(target, proc, 255)
    accepted = f"Connection accepted from {target.announced_address()}"
    start = lines.index(accepted)
    expected = ([accepted, "."]
                + ["New Test String:%s 97" % p.decode() for p in payloads]
                + END_OF_CONNECTION + [PAUSE] + cycle_lines(port)
                + ["", "Terminating", "connaccept(): error", ": Bad file descriptor", ""])
    assert lines[start:] == expected


def lines_once_ended(target, proc, status):
    """The output lines of the program `proc` (a FileRun) once it has ended
    with `status`; its file is removed."""
    try:
        assert proc.wait(timeout=target.timeout) == status
    finally:
        if proc.poll() is None:
            proc.kill()
    lines = proc.output().split("\n")
    proc.remove()
    return lines


def start_to_file(target, port):
    """The program with standard output and error in a file, in the link
    phase on `port`, and a client connected to it."""
    proc = target.start_to_file([str(port)], b"v")
    try:
        client = target.connect_when_listening(port, proc)
    except ConnectionRefusedError:
        if proc.poll() == 255 and BIND_FAILED in proc.output():
            raise PortTaken() from None
        proc.kill()
        raise
    return proc, client, port


def wait_for_text(target, proc, text):
    """Waits until the program's output ends in `text`. The output may
    take long to come, in proportion to its size; only output that stops
    growing for the target's timeout before the text counts as a hang."""
    size, grew = -1, time.monotonic()
    while text not in proc.output(tail=len(text.encode()) + 1):
        assert proc.poll() is None, f"the program ended before {text!r}: {proc.output(tail=1500)}"
        now = proc.size()
        if now != size:
            size, grew = now, time.monotonic()
        stalled = time.monotonic() - grew
        assert stalled < target.timeout, (
            f"the output stayed at {size} bytes for {stalled:.0f} s before {text!r}:"
            f" {proc.output(tail=1500)}")
        time.sleep(0.02)


# Looks at the program this often while it should sleep, and this many
# times once it is found asleep.
LOOK_INTERVAL = 0.05
LOOKS_ASLEEP = 10


def test_a_silent_client_leaves_the_program_asleep(program, serial):
    """While a connected client sends nothing, the program sleeps in the
    kernel until a signal wakes it: found asleep, it stays asleep and never
    takes the processor, however busy the machine. A loop that polls, with
    or without short sleeps, is found runnable or switched in and out."""
    console, port = listening_server(program)
    client = serve(console, port)
    started = time.monotonic()
    seen = None
    while True:
        state, switches = console.process_state(), console.switches()
        if state == "S" and switches == seen:
            break
        if time.monotonic() - started > console.target.timeout:
            console.fail(f"waited {console.target.timeout} s in vain for the program to sleep"
                         f" (state {state}, {switches} context switches)")
        seen = switches
        time.sleep(LOOK_INTERVAL)
    for _ in range(LOOKS_ASLEEP):
        time.sleep(LOOK_INTERVAL)
        assert (console.process_state(), console.switches()) == ("S", seen)
    client.send(frame(b"still served"))
    console.expect_lines(["New Test String:still served 13"])


# Keepalive times short enough for a test, set on the program's connection
# from outside: idle, interval, probes.
QUICK_KEEPALIVE = (1, 1, 2)


def served_in_a_network_of_its_own(program_in_private_network):
    """The program serving a client in a network of the test's own, where
    the client's packets can be dropped and counted."""
    console = start_listening(program_in_private_network, [], link_phase_lines(DEFAULT_PORT))
    console.target.require(PACKET_FILTER)
    console.target.require(KEEPALIVE_TIMES)
    client = serve(console, DEFAULT_PORT)
    client.send(frame(b"first"))
    console.expect_lines(["New Test String:first 6"])
    return console, client


def test_a_vanished_client_is_let_go_and_the_next_one_served(program_in_private_network, serial):
    """Its machine lost power: no segment of it ever comes again, not even
    a reset. The program's probes go unanswered, its read fails, and the
    cycle ends as for any failed read."""
    console, client = served_in_a_network_of_its_own(program_in_private_network)
    console.shorten_keepalive(*QUICK_KEEPALIVE)
    console.target.drop_packets_of(client)
    console.expect_lines(["numrecChars = -1", "", "Reseting", PAUSE] + cycle_lines(DEFAULT_PORT))
    expect_a_client_served(console, DEFAULT_PORT)
    client.close()


def test_a_live_silent_client_is_kept_however_long_it_is_silent(program_in_private_network,
                                                                serial):
    """The program's probes find the client's machine alive: more probes
    go out than would let a dead client go, and it is still served."""
    console, client = served_in_a_network_of_its_own(program_in_private_network)
    probes = console.target.packets_to(client)
    idle, interval, count = QUICK_KEEPALIVE
    console.shorten_keepalive(idle, interval, count)
    started = time.monotonic()
    while probes() <= count:
        if time.monotonic() - started > console.target.timeout:
            console.fail(f"waited {console.target.timeout} s in vain for {count + 1} keepalive"
                         f" probes (saw {probes()})")
        time.sleep(0.1)
    client.send(frame(b"still here"))
    console.expect_lines(["New Test String:still here 11"])
    client.close()
    console.expect_lines(END_OF_CONNECTION)


def test_signals_blocked_at_the_start_do_not_silence_the_link_phase(target, program, serial):
    """A supervisor or a wrapper may hand on SIGINT and SIGIO blocked: the
    frames are printed all the same, the end of the connection is seen and
    Ctrl-C obeyed."""
    target.require(HANDED_ON)
    console, port = listening_server(
        lambda *args: program(*args, blocked=(signal.SIGINT, signal.SIGIO)))
    client = serve(console, port)
    client.send(frame(b"abc"))
    console.expect_lines(["New Test String:abc 4"])
    client.close()
    console.expect_lines(END_OF_CONNECTION + [PAUSE] + cycle_lines(port))
    console.signal(signal.SIGINT)
    console.expect_lines(["", "Terminating", "connaccept(): error", ": Bad file descriptor"])
    assert console.wait_exit()[0] == 255


def test_a_report_keeps_its_place_among_the_lines_in_one_file(target, serial, held_port):
    """Standard output and error in one file, as in a log or a board's
    benchmark: every line in the order it was printed, the report on
    standard error included."""
    lines = lines_once_ended(target, target.start_to_file([str(held_port)], b"pv"), 255)
    assert lines == (startup_lines(target.device) + MENU + ["turn =0.200"] + MENU
                     + link_phase_lines(held_port, held_port)[:4] + [BIND_FAILED, ""])
