"""The ending signals at their default actions for the programs the tests
start. A test run started by nohup or a job runner may have them ignored,
and exec would hand that on: the program would shrug off a test's Ctrl-C,
hang-up or kill."""

import signal

ENDING_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)


def restore_ending_signals():
    """For a child's preexec_fn: the ending signals back to their default
    actions; the parent is left as it is."""
    for number in ENDING_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
