"""The signals that end a program from its terminal or from a kill (SIGINT,
SIGQUIT, SIGHUP, SIGTERM) at their default actions for the programs the
tests start, as a terminal's shell starts its commands. A shell script runs
its background commands with SIGINT and SIGQUIT ignored, nohup ignores
SIGHUP, and exec keeps an ignored signal ignored: a test run started that
way (by nohup, cron or a job runner) would hand that on, and a program
under test would shrug off the Ctrl-C, hang-up or kill a test sends it."""

import signal

ENDING_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)


def restore_ending_signals():
    """For a child's preexec_fn: the ending signals back to their default
    actions; the parent is left as it is."""
    for number in ENDING_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
