"""The terminal on standard input, saved at the start of a run and put
back by `restore` however the run ends: a shell does it only for a child
that a signal killed."""

import os
import termios
import tty


class SavedTerminal:
    def __init__(self, fd=0):
        self.fd = fd
        self.is_raw = False
        try:
            self.saved = termios.tcgetattr(fd)
        except (termios.error, OSError, ValueError):
            self.saved = None  # no terminal: nothing to put back

    def raw(self):
        """Keys typed before were not meant for what reads now: dropped."""
        if self.saved is None:
            return
        tty.setraw(self.fd, termios.TCSANOW)
        termios.tcflush(self.fd, termios.TCIFLUSH)
        self.is_raw = True

    def restore(self, when=termios.TCSANOW):
        """The settings of the start back, if they changed; `when`: a
        termios.tcsetattr moment (TCSADRAIN lets raw output finish first)."""
        self.is_raw = False
        if self.saved is None or not self._in_foreground():
            return
        try:
            if termios.tcgetattr(self.fd) != self.saved:
                termios.tcsetattr(self.fd, when, self.saved)
        except (termios.error, OSError):
            pass  # the terminal hung up: nothing is left to put back

    def _in_foreground(self):
        # From the background a change would stop this process (SIGTTOU)
        # and would not be ours to make: the terminal belongs to another job.
        try:
            return os.tcgetpgrp(self.fd) == os.getpgrp()
        except OSError:
            return False
