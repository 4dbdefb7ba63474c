"""How the board target finds the call that a stopped program is in on a
64-bit kernel, which shows a stopped 32-bit task as "-1 SP PC" only. The
lines are those read on the Pi 3 board (busybox's sleep, in Thumb state)."""

import pytest

from board_target import stopped_in_call

SLEEPING = "265 0x0 0x0 0xffc76cc4 0xffc76cbc 0x0 0xffc76cbc 0xffc76cb0 0x11226"


@pytest.mark.parametrize("before,stopped,call", [
    (SLEEPING, "-1 0xffc76cb0 0x11224", 265),  # Thumb: the PC 2 bytes back
    (SLEEPING.replace("0x11226", "0x11228"), "-1 0xffc76cb0 0x11224", 265),  # ARM: 4 bytes
    (SLEEPING, "-1 0xffc76ca0 0x11224", None),  # another stack: another place
    (SLEEPING, "-1 0xffc76cb0 0x10000", None),  # stopped elsewhere
    (SLEEPING, "-1 0xffc76cb0 0x11226", None),  # stopped after the call
    ("running", "-1 0xffc76cb0 0x11224", None),  # not in a call before the stop
    ("-1 0xffc76cb0 0x11224", "-1 0xffc76cb0 0x11224", None),
])
def test_a_stopped_program_is_in_the_call_it_showed_before_only_at_its_instruction(
        before, stopped, call):
    assert stopped_in_call(before.split(), stopped.split()) == call
