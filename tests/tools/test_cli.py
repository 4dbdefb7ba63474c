"""Every tool of the project, asked for --help or given an option it does
not know: the manual or one line, a status that says which, and nothing
made or started. (A tool that took --help for a path once made a link
named "--help" and ran as a serial line.)"""

import os
import signal
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WAIT = 60

TOOLS = [
    ["bash", "tools/run.sh"],
    ["bash", "tools/board.sh"],
    ["bash", "tools/deps.sh"],
    ["bash", "stages/fuzz.sh"],
    ["bash", "stages/lint.sh"],
    ["bash", "tools/package.sh"],
    ["bash", "stages/test.sh"],
    ["bash", "stages/valgrind_e2e.sh"],
    ["/usr/bin/python3", "tools/vserial.py"],
    ["/usr/bin/python3", "tools/link_client.py"],
    ["/usr/bin/python3", "doc/manpage.py"],
]


def run(tool, argument, scratch):
    """Runs the tool from a scratch directory, in a session of its own so
    that a tool that wrongly set to work is ended with all it started."""
    build = scratch / "build"
    process = subprocess.Popen([tool[0], str(ROOT / tool[1]), argument], cwd=scratch,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True,
                               env={**os.environ, "SETPOINT_RUN_BUILD": str(build)})
    try:
        out, err = process.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"{tool[1]} {argument} was still running after {WAIT} s", pytrace=False)
    return process.returncode, out.decode(), err.decode()


def name_of(tool):
    return tool[1].rpartition("/")[2]


@pytest.mark.parametrize("tool", TOOLS, ids=name_of)
@pytest.mark.parametrize("argument", ["--help", "-h"])
def test_help_shows_the_manual_and_does_nothing_else(tmp_path, tool, argument):
    status, out, err = run(tool, argument, tmp_path)
    assert (status, err) == (0, "")
    # The manual says how to call the tool, by its name.
    assert name_of(tool) in out and len(out.splitlines()) > 2, out
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("tool", TOOLS, ids=name_of)
def test_an_unknown_option_is_refused_with_one_line(tmp_path, tool):
    status, out, err = run(tool, "--no-such-option", tmp_path)
    assert status == 2
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(f"{name_of(tool)}: ") and "--no-such-option" in lines[0]
    assert os.listdir(tmp_path) == []
