"""What only the emulated board shows: the UART settings as its kernel
holds them, and the package as dpkg installed it. (The missing device is
checked by the console tests, with the board's device node moved aside.)"""

import re

import pytest

from conftest import DEVICE, ON_BOARD, PROGRAM

pytestmark = pytest.mark.skipif(
    not ON_BOARD, reason="needs the emulated board: its kernel's UART driver and the installed"
                         " package (SETPOINT_TARGET=board)")

if ON_BOARD:
    from board_target import board

# What the program sets on the serial line: 115200 baud, 8 data bits, no
# parity, one stop bit, no flow control, raw in and out, a read returns
# after one byte with no timer.
UART_SETTINGS = ["cs8", "cread", "clocal", "-parenb", "-cstopb", "-crtscts", "-hupcl",
                 "ignpar", "-icrnl", "-ixon", "-opost", "-isig", "-icanon", "-echo"]


def test_uart_settings_as_the_kernel_holds_them_while_the_program_runs(program, serial):
    console = program()
    console.start()
    status, output = board().shell(f"stty -F {DEVICE} -a 2>/dev/null")
    assert status == 0, output
    text = " ".join(output)
    words = set(re.split(r"[;\s]+", text))
    assert "speed 115200 baud" in text
    assert [flag for flag in UART_SETTINGS if flag not in words] == []
    assert re.search(r"\bmin = 1;", text) and re.search(r"\btime = 0;", text), text


def test_package_files_are_installed_where_the_package_says_and_unchanged():
    listed = board().check("cat /var/lib/dpkg/info/setpoint-link.list")
    assert PROGRAM in listed and "/usr/share/man/man1/setpoint_link.1.gz" in listed
    missing = board().check("for path in $(cat /var/lib/dpkg/info/setpoint-link.list); do"
                            " [ -e \"$path\" ] || echo \"$path\"; done")
    assert missing == []
    # dpkg keeps the package's own checksums: every file as the package has it.
    assert board().shell("cd / && md5sum -c /var/lib/dpkg/info/setpoint-link.md5sums")[0] == 0
    assert board().shell(f"[ -x {PROGRAM} ]")[0] == 0


def test_package_is_installed_with_its_dependency_met_by_the_boards_libc():
    status = "\n".join(board().check("cat /var/lib/dpkg/status"))
    entries = {re.search(r"^Package: (.*)$", entry, re.M)[1]: entry
               for entry in status.split("\n\n") if entry.strip()}
    package = entries["setpoint-link"]
    assert re.search(r"^Status: install ok installed$", package, re.M)
    assert re.search(r"^Depends: libc6 \(>= 2\.34\)$", package, re.M)
    libc = entries["libc6"]
    assert re.search(r"^Status: install ok installed$", libc, re.M)
    assert re.search(r"^Architecture: armhf$", libc, re.M)
