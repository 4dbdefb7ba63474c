"""The one way to run the tests against a target: pytest on whole test
folders with --target naming where the program runs (targets.make_target):

    pytest tests/e2e --target host --build build/host
    pytest tests/e2e --target qemu-arm --build build/arm
    pytest tests/e2e --target qemu-aarch64 --build build/aarch64
    pytest tests/e2e --target valgrind --build build/host --valgrind-logs DIR
    pytest tests/e2e tests/board --target board:vexpress --target board:pi3

--target may be given more than once: the tests that use a target run on
each, one target after the other (a board is booted once and powered off
before the next one boots); the tests that use none run once."""

import os
import time

import pytest

import targets


def pytest_addoption(parser):
    group = parser.getgroup("setpoint", "the program's target")
    group.addoption("--target", action="append", default=[], metavar="NAME",
                    help=f"where the program runs: {targets.TARGET_NAMES} (default: host)")
    group.addoption("--build", metavar="DIR",
                    help="the build folder of a host, qemu-arm, qemu-aarch64 or valgrind target"
                         " (default: build/host)")
    group.addoption("--valgrind-logs", metavar="DIR",
                    help="where a valgrind target's runs log, one file each")


def pytest_generate_tests(metafunc):
    if "target" in metafunc.fixturenames:
        names = metafunc.config.getoption("target") or ["host"]
        metafunc.parametrize("target", names, ids=names, indirect=True, scope="session")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    """The tests that use no target first: a target lives until its last
    test, and the last target until the end of the run, so no board idles
    through the others' tests."""
    items.sort(key=lambda item: "target" in getattr(item, "fixturenames", ()))


@pytest.fixture(scope="session")
def target(request):
    """The target of the test: the program where it runs, made once for all
    the tests of that target and ended after the last of them."""
    config = request.config
    build = config.getoption("build") or os.path.join(str(config.rootpath), "build", "host")
    started = time.monotonic()
    try:
        made = targets.make_target(request.param, build, config.getoption("valgrind_logs"))
    except ValueError as error:
        pytest.fail(str(error), pytrace=False)
    yield made
    made.close()
    TARGET_SECONDS[request.param] = time.monotonic() - started


# How long each target lasted, from its making to its end.
TARGET_SECONDS = {}


def pytest_terminal_summary(terminalreporter):
    for name, seconds in TARGET_SECONDS.items():
        terminalreporter.write_line(f"target {name}: {seconds:.0f} s, from its start to its end")
