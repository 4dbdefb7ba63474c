"""SIGINT and SIGQUIT at their default actions for the programs the tests
start, as a terminal's shell starts its commands. A shell script runs its
background commands with both ignored, and exec keeps an ignored signal
ignored: a test run started that way (by nohup, cron or a job runner)
would hand that on, and a program under test would shrug off the Ctrl-C a
test types at it."""

import signal


def restore_interrupt_signals():
    """For a child's preexec_fn: SIGINT and SIGQUIT back to their default
    actions; the parent is left as it is."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
