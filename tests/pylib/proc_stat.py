"""/proc/PID/stat for the tests: the fields after the command name, which
may hold blanks and parentheses of its own. fields()[0] is the state
letter (R, S, T, Z, ...), fields()[2] the process group."""


def fields_of(text):
    """The fields after the command name in the text of a /proc/PID/stat."""
    return text.rpartition(")")[2].split()


def fields(pid):
    """The fields of process `pid` after its command name; None when no
    such process is there."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return fields_of(stat.read())
    except OSError:
        return None


def state(pid):
    """The state letter of process `pid`; None when it is gone."""
    found = fields(pid)
    return found[0] if found else None
