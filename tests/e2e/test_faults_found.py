"""Behaviour that a fault put into the program on purpose once broke while
every other test still passed."""

from conftest import MENU


def test_keys_typed_behind_the_setpoint_line_act_at_the_menu(program, serial):
    """The line and two more lines typed at once: the terminal hands the
    setpoint entry only the first, the rest waits in the terminal until the
    menu reads it key by key. Switching the terminal back to keys must not
    throw it away."""
    console = program()
    console.start()
    console.press("s", menu_after=False)
    console.type_line("1.5\rpp")
    for shown in ["DVel = 1.500", "turn =0.200", "turn =0.400"]:
        console.expect_text(shown + "\r\n" + "\r\n".join(MENU) + "\r\n")
    assert serial.wait_for_lines(3, 10) == [b"1.50000", b"0.20000", b"0.40000"]
