"""The system around the program: the serial line's settings as the system
holds them while the program runs, and the package as dpkg installed it.
(The missing device is checked by the console tests.)"""

import re

from targets import PACKAGE

# What the program sets on the serial line: 115200 baud, 8 data bits, no
# parity, one stop bit, no flow control, raw in and out, a read returns
# after one byte with no timer.
UART_SETTINGS = ["cs8", "cread", "clocal", "-parenb", "-cstopb", "-crtscts", "-hupcl",
                 "ignpar", "-icrnl", "-ixon", "-opost", "-isig", "-icanon", "-echo"]


def test_uart_settings_as_the_kernel_holds_them_while_the_program_runs(target, program, serial):
    console = program()
    console.start()
    status, output = target.shell(f"stty -F {target.device} -a 2>/dev/null")
    assert status == 0, output
    text = " ".join(output)
    words = set(re.split(r"[;\s]+", text))
    assert "speed 115200 baud" in text
    assert [flag for flag in UART_SETTINGS if flag not in words] == []
    assert re.search(r"\bmin = 1;", text) and re.search(r"\btime = 0;", text), text


def test_package_files_are_installed_where_the_package_says_and_unchanged(target):
    target.require(PACKAGE)
    status, listed = target.shell("cat /var/lib/dpkg/info/setpoint-link.list")
    assert status == 0, listed
    assert target.program in listed and "/usr/share/man/man1/setpoint_link.1.gz" in listed
    assert target.shell("for path in $(cat /var/lib/dpkg/info/setpoint-link.list); do"
                        " [ -e \"$path\" ] || echo \"$path\"; done") == (0, [])
    # dpkg keeps the package's own checksums: every file as the package has it.
    assert target.shell("cd / && md5sum -c /var/lib/dpkg/info/setpoint-link.md5sums")[0] == 0
    assert target.shell(f"[ -x {target.program} ]")[0] == 0


def test_package_is_installed_by_dpkg_with_no_dependency_on_a_c_library(target):
    target.require(PACKAGE)
    status, output = target.shell("cat /var/lib/dpkg/status")
    assert status == 0, output
    entries = {re.search(r"^Package: (.*)$", entry, re.M)[1]: entry
               for entry in "\n".join(output).split("\n\n") if entry.strip()}
    package = entries["setpoint-link"]
    assert re.search(r"^Status: install ok installed$", package, re.M)
    assert re.search(rf"^Architecture: {target.architecture}$", package, re.M)
    # The program is static: it needs nothing of the board but the kernel.
    assert not re.search(r"^(Pre-)?Depends:", package, re.M), package
