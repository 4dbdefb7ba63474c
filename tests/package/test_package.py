"""tools/package.sh as any user runs it: as a normal user, whose PATH
lacks dpkg's helpers, with the archive's files owned by root all the same,
and twice at once in one tree, where the second run waits for the first
and says so. Each test works in a copy of the source tree of its own."""

import fcntl
import os
import pwd
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

import piped_output

ROOT = Path(__file__).resolve().parents[2]
# Only a hang guard: a cross build from nothing and three packages.
WAIT = 600
# A normal user's PATH, without /usr/sbin and /sbin.
USER_PATH = "/usr/local/bin:/usr/bin:/bin"
WAITING = b"package.sh: waiting for another package.sh in this tree to finish"


def normal_user():
    """The (uid, gid) that the tests run package.sh as: this user, or
    nobody when the tests run as root."""
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    nobody = pwd.getpwnam("nobody")
    return nobody.pw_uid, nobody.pw_gid


@pytest.fixture
def tree():
    """A copy of the source tree (its files under version control, as they
    are now, without build/), owned by the normal user. It is not under
    pytest's temporary directory, which only its owner may enter."""
    top = Path(tempfile.mkdtemp(prefix="setpoint-package-test-"))
    try:
        yield copy_of_the_tree(top)
    finally:
        shutil.rmtree(top)


def copy_of_the_tree(tmp_path):
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, check=True).stdout
    copy = tmp_path / "src"
    for name in filter(None, listed.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, copy / name)
    (tmp_path / "tmp").mkdir()
    uid, gid = normal_user()
    for path in [tmp_path, *tmp_path.rglob("*")]:
        os.chown(path, uid, gid, follow_symlinks=False)
    return copy


def package_sh(tree):
    """package.sh started in `tree` as the normal user, its output and
    error output on one pipe."""
    uid, gid = normal_user()
    env = {"PATH": USER_PATH, "HOME": str(tree.parent), "TMPDIR": str(tree.parent / "tmp"),
           "LANG": "C.UTF-8"}

    def as_normal_user():
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)

    return subprocess.Popen(["bash", "tools/package.sh"], cwd=tree, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, preexec_fn=as_normal_user)


def finish(process, output=b""):
    return piped_output.finish(process, WAIT, output)


def assert_packaged(tree, status, output):
    assert status == 0, output[-1500:].decode(errors="replace")
    archive = next((tree / "build" / "board").glob("setpoint-link_*_arm-static.tar.gz"))
    with tarfile.open(archive) as packed:
        members = packed.getmembers()
    assert {"usr/bin/setpoint_link", "usr/share/man/man1/setpoint_link.1.gz"} <= \
        {member.name for member in members}
    assert {(member.uname, member.gname, member.uid, member.gid) for member in members} == \
        {("root", "root", 0, 0)}


def test_a_normal_user_makes_the_packages_with_files_owned_by_root(tree):
    assert_packaged(tree, *finish(package_sh(tree)))
    assert list((tree.parent / "tmp").iterdir()) == []


def test_a_second_run_in_one_tree_waits_for_the_first_and_says_so(tree):
    lock_path = tree / "build" / "board" / "package.lock"
    lock_path.parent.mkdir(parents=True)
    # build/ too: package.sh makes the other board build's folder in it.
    for made in (lock_path.parent.parent, lock_path.parent):
        os.chown(made, *normal_user())
    with open(lock_path, "a") as held:
        os.chown(lock_path, *normal_user())
        # This test stands for the first run: it holds the lock.
        fcntl.flock(held, fcntl.LOCK_EX)
        second = package_sh(tree)
        output = piped_output.read_until(second, WAITING, WAIT)
        # Nothing is built while it waits.
        assert not (tree / "build" / "board" / "CMakeCache.txt").exists()
        assert second.poll() is None
    assert_packaged(tree, *finish(second, output))


def test_two_runs_at_once_after_a_change_both_make_the_packages(tree):
    assert finish(package_sh(tree))[0] == 0
    for source in (tree / "app").glob("*.cpp"):
        source.touch()
    runs = [package_sh(tree), package_sh(tree)]
    results = [finish(run) for run in runs]
    for result in results:
        assert_packaged(tree, *result)
