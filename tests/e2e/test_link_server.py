"""The link server phase: port argument, connection cycles, frames on the
console, interrupts and exit statuses."""

import signal
import socket
import time

import pytest

from conftest import (BIND_FAILED, DEFAULT_PORT, END_OF_CONNECTION, ON_BOARD, PAUSE, TIMEOUT,
                      PortTaken, announced_address, connect, connect_when_listening, cycle_lines,
                      frame, free_port, in_the_pause, link_phase_lines, listening_server,
                      on_a_free_port, on_the_default_port, port_is_free, program_to_file, reset,
                      serve, start_listening, to_link_phase)


@pytest.mark.parametrize("arguments,listening,announced", [
    ([], DEFAULT_PORT, None),
    (["{port}"], "{port}", "{port}"),
    # Only a single argument counts.
    (["{port}", "extra"], DEFAULT_PORT, None),
    # Only the low 16 bits of a large number count, it is printed as given.
    (["{big}"], "{big}", "{big}"),
])
def test_phase_start_and_listening_port(program, serial, arguments, listening, announced):
    def start(port):
        fill = {"port": port, "big": port + 65536}
        argv = [a.format(**fill) for a in arguments]
        expected = link_phase_lines(str(listening).format(**fill),
                                    None if announced is None else announced.format(**fill))
        return start_listening(program, argv, expected), port

    if listening == DEFAULT_PORT:
        console, _ = on_the_default_port(lambda: start(free_port()))
        bound = DEFAULT_PORT
    else:
        console, bound = on_a_free_port(start)
    serve(console, bound).close()
    console.expect_lines(END_OF_CONNECTION)


@pytest.mark.parametrize("source", [
    "127.0.0.1",
    # Distinct octets show their order; one above 127 shows its sign.
    "127.1.2.3",
    "127.200.0.9",
])
def test_announcement_shows_the_client_address(program, serial, source):
    console, port = listening_server(program)
    client = serve(console, port, source)
    client.sendall(frame(b"from " + source.encode()))
    console.expect_lines([f"New Test String:from {source} {len(source) + 6}"])
    client.close()
    console.expect_lines(END_OF_CONNECTION)


def test_non_numeric_argument_listens_on_port_0(program, serial):
    console = to_link_phase(program, "abc")
    console.expect_lines(link_phase_lines(0, "abc"))


def test_frames_are_printed_as_they_arrive(program, serial):
    console, port = listening_server(program)
    client = serve(console, port)
    client.sendall(b"noise\xff" + frame(b"abc"))
    console.expect_lines(["New Test String:abc 4"])
    client.sendall(b"\xfdhello ")
    client.sendall(b"world\xff" + frame(b""))
    console.expect_lines(["New Test String:hello world 12", "New Test String: 1"])
    client.close()
    console.expect_lines(END_OF_CONNECTION)


def test_frame_sent_at_once_after_connecting_is_read(program, serial):
    """Bytes that arrive before signal-driven input is armed raise no
    signal; they must be read all the same."""
    console, port = listening_server(program)
    client = connect(port)
    client.sendall(frame(b"early"))
    console.expect_lines([f"Connection accepted from {announced_address()}", ".",
                          "New Test String:early 6"])
    client.close()


def expect_next_cycle_served(console, port):
    """After the pause the server listens again and serves a new client."""
    console.expect_lines(cycle_lines(port))
    expect_a_client_served(console, port)


def expect_a_client_served(console, port):
    client = serve(console, port)
    client.sendall(frame(b"next"))
    console.expect_lines(["New Test String:next 5"])
    client.close()


def test_client_close_pauses_then_listens_again_on_the_same_port(program, serial):
    console, port = listening_server(program)
    serve(console, port).close()
    console.expect_lines(END_OF_CONNECTION)

    def nothing_listens():
        if ON_BOARD:
            # qemu takes connections on a forwarded port itself, so a
            # client cannot see that nothing listens: the board's own
            # socket table tells.
            assert port_is_free(port)
            return
        with pytest.raises(ConnectionRefusedError):
            connect(port)

    in_the_pause(console, nothing_listens)
    expect_next_cycle_served(console, port)


@pytest.mark.parametrize("leave,count", [(socket.socket.close, 0), (reset, -1)])
def test_client_leaving_gives_a_pause_of_two_seconds(program, serial, leave, count):
    console, port = listening_server(program)
    client = serve(console, port)
    # From before the pause line can be printed to after the next listening
    # line was read: the span holds the whole pause, so a slow machine only
    # makes it longer.
    left = time.monotonic()
    leave(client)
    console.expect_lines([f"numrecChars = {count}", "", "Reseting", PAUSE] + cycle_lines(port))
    assert time.monotonic() - left >= 1.9
    expect_a_client_served(console, port)


def test_second_client_waits_unserved_and_is_dropped(program, serial):
    console, port = listening_server(program)
    first = serve(console, port)
    queued = connect(port)  # taken into the backlog, never accepted
    queued.sendall(frame(b"queued"))
    first.sendall(frame(b"first"))
    console.expect_lines(["New Test String:first 6"])
    first.close()
    console.expect_lines(END_OF_CONNECTION + [PAUSE])
    # Closing the listening socket dropped the queued connection.
    try:
        dropped = queued.recv(1) == b""
    except ConnectionResetError:
        dropped = True
    assert dropped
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


def test_port_already_held_ends_with_status_255(program, serial, held_port):
    console = to_link_phase(program, str(held_port))
    console.expect_lines(["using port %d" % held_port, "Setting signal handler...", "...OK",
                          "Initializing listening connection...",
                          "sockbind(): bind failed: Address already in use"])
    assert console.wait_exit() == (255, "")




def test_descriptor_count_stays_flat_over_cycles(program, serial):
    console, port = listening_server(program)
    counts = []
    for cycle in range(4):
        client = serve(console, port)
        client.sendall(frame(b"cycle %d" % cycle))
        console.expect_lines([f"New Test String:cycle {cycle} 8"])
        counts.append(len(console.open_files()))
        client.close()
        console.expect_lines(END_OF_CONNECTION + [PAUSE] + cycle_lines(port))
    assert len(set(counts)) == 1, counts


def test_output_order_with_standard_output_in_a_file(serial, tmp_path):
    """Main-flow messages and the receiver's lines keep their order when
    standard output is a file, also under a stream of many frames."""
    payloads = [b"%06d" % n + b"x" * 90 for n in range(20000)]
    proc, client, port = on_a_free_port(lambda port: start_to_file(port, tmp_path))
    try:
        client.sendall(b"".join(frame(p) for p in payloads))
        client.close()
        wait_for_text(proc, "\n".join([PAUSE] + cycle_lines(port)))
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=TIMEOUT) == 255
    finally:
        if proc.poll() is None:
            proc.kill()
    lines = proc.output().split("\n")
    proc.remove()
    accepted = f"Connection accepted from {announced_address()}"
    start = lines.index(accepted)
    expected = ([accepted, "."]
                + ["New Test String:%s 97" % p.decode() for p in payloads]
                + END_OF_CONNECTION + [PAUSE] + cycle_lines(port)
                + ["", "Terminating", "connaccept(): error", ": Bad file descriptor", ""])
    assert lines[start:] == expected


def start_to_file(port, directory):
    """The program with standard output and error in a file, in the link
    phase on `port`, and a client connected to it."""
    proc = program_to_file([str(port)], b"v", directory)
    try:
        client = connect_when_listening(port, proc)
    except ConnectionRefusedError:
        if proc.poll() == 255 and BIND_FAILED in proc.output():
            raise PortTaken() from None
        proc.kill()
        raise
    return proc, client, port


def wait_for_text(proc, text):
    """Waits until the program's output ends in `text`."""
    deadline = time.monotonic() + TIMEOUT
    while text not in proc.output(tail=len(text.encode()) + 1):
        assert proc.poll() is None, proc.output(tail=1500)
        assert time.monotonic() < deadline, proc.output(tail=1500)
        time.sleep(0.02)
