"""The tools' tests run in namespaces of their own (own_namespaces.py):
other jobs on the machine can neither take the ports they pick nor the
pseudo-terminal numbers they free."""

import own_namespaces


def pytest_configure(config):
    # Before any test starts a thread: the kernel makes a user namespace
    # only for a process with one.
    own_namespaces.enter()


def pytest_report_header(config):
    return f"namespaces: {own_namespaces.enter()}"
