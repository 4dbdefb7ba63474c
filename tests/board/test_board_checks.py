"""What only an emulated board shows, on each board target (--target
board:NAME): the program's memory while it serves a client (the UART
settings, the missing UART and the package are checked by the end-to-end
suite, which runs on every board). The program runs on the same console
harness and the same boot as the end-to-end tests of that board."""

import pytest

import board_target

# The bound for the program's peak resident memory (doc/performance.md).
MEMORY_BOUND_KIB = 2048
# A port of the board that nothing else there uses.
PORT = 10005


@pytest.fixture
def board(target):
    if not isinstance(target, board_target.BoardTarget):
        pytest.skip("needs an emulated board: the installed package and the board's kernel"
                    " (--target board:NAME)")
    return target


def test_peak_resident_memory_while_serving_a_client_stays_in_bound(board, capsys):
    console = board.start(str(PORT))
    try:
        console.start()
        console.press("v", menu_after=False)
        console.expect_text("Accepting connections...")
        client = board.connect(PORT)
        console.expect_text(f"Connection accepted from {board.announced_address()}")
        # Its lines are more than the program's 128 KiB of output storage.
        client.send(b"".join(b"\xfd" + b"x" * 98 + b"\xff" for _ in range(1200)))
        client.close()
        # Line by line up to the end of the connection: each wait is for one
        # line, so a slow board's long output is no hang.
        while console.read_lines(1) != ["Reseting"]:
            pass
        # After the whole stream. The program frees nothing, so what it holds
        # now is its peak.
        peak = board.board.programs.resident_memory_kib(console.pid)
    finally:
        console.close()
    with capsys.disabled():
        print(f"\npeak resident memory of the program on the {board.board.record.name} board,"
              f" serving a client: {peak} KiB")
    assert peak <= MEMORY_BOUND_KIB
