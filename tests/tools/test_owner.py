"""Owner marks (tools/toolkit/owner.py): the directories a run made are
cleared by a later one only once their owner is gone, told by its start
time and not by its number alone, and nothing without a mark of this
scheme is touched."""

import os
import subprocess

from board.qemu_machine import RUN_DIR_PREFIX as PREFIX
from toolkit import owner


def test_only_run_directories_whose_owner_is_gone_are_cleared(tmp_path):
    def run_dir_of(name, mark):
        path = tmp_path / f"{PREFIX}{name}"
        path.mkdir()
        if mark is not None:
            (path / owner.MARK_FILE).write_text(mark)
        return path

    gone = subprocess.Popen(["true"])
    gone.wait()
    left = run_dir_of("gone", f"{gone.pid}:1\n")
    # This process, and one whose pid is alive but started at another time
    # (its pid reused by another process).
    live = run_dir_of("live", owner.mark())
    reused = run_dir_of("reused", f"{os.getpid()}:1\n")
    unmarked = run_dir_of("unmarked", None)
    garbled = run_dir_of("garbled", "not a mark")
    other = tmp_path / "other-gone"
    other.mkdir()
    (other / owner.MARK_FILE).write_text(f"{gone.pid}:1\n")

    assert sorted(owner.clear_left_behind(str(tmp_path), PREFIX)) == \
        sorted([str(left), str(reused)])
    assert [path.exists() for path in (left, live, reused, unmarked, garbled, other)] == \
        [False, True, False, True, True, True]
