"""/proc/PID/stat, read in one place: the fields after the command name,
which may hold blanks and parentheses of its own."""

STATE = 0  # R, S, T, Z, ...
GROUP = 2  # the process group
USER_TICKS, SYSTEM_TICKS = 11, 12
START_TIME = 19  # clock ticks since boot: tells a process from a later one of its number


def fields_of(text):
    return text.rpartition(")")[2].split()


def fields(pid):
    """The fields of process `pid`; None when no such process is there."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return fields_of(stat.read())
    except OSError:
        return None


def state(pid):
    found = fields(pid)
    return found[STATE] if found else None


def start_time(pid):
    found = fields(pid)
    return int(found[START_TIME]) if found else None
