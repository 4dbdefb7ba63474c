"""tools/package.sh as any user runs it: as a normal user, whose PATH
lacks dpkg's helpers, with the archive's files owned by root all the same,
and twice at once in one tree, where the second run waits for the first
and says so; two builds of one commit in two folders, at different times,
give the same bytes; an unchanged tree is not built again; the maintainer
comes from DEBFULLNAME and DEBEMAIL, and lintian's errors fail the run.
Each test works in a copy of the source tree of its own."""

import fcntl
import io
import os
import pwd
import shutil
import subprocess
import tarfile
import tempfile
import time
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


def copy_of_the_tree(tmp_path, name="src"):
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, check=True).stdout
    copy = tmp_path / name
    for name in filter(None, listed.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, copy / name)
    (tmp_path / "tmp").mkdir(exist_ok=True)
    uid, gid = normal_user()
    for path in [tmp_path, *tmp_path.rglob("*")]:
        os.chown(path, uid, gid, follow_symlinks=False)
    return copy


def package_sh(tree, **more_env):
    """package.sh started in `tree` as the normal user, with `more_env`
    added to its environment, its output and error output on one pipe."""
    uid, gid = normal_user()
    env = {"PATH": USER_PATH, "HOME": str(tree.parent), "TMPDIR": str(tree.parent / "tmp"),
           "LANG": "C.UTF-8", **more_env}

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
        source.write_text(source.read_text() + "\n")
    runs = [package_sh(tree), package_sh(tree)]
    results = [finish(run) for run in runs]
    for result in results:
        assert_packaged(tree, *result)


PACKAGES = ["setpoint-link_1.0.0_armel.deb", "setpoint-link_1.0.0_armhf.deb",
            "setpoint-link_1.0.0_arm-static.tar.gz", "setpoint-link_1.0.0_arm64.deb",
            "setpoint-link_1.0.0_arm64-static.tar.gz"]
DEBS = [name for name in PACKAGES if name.endswith(".deb")]
# The one commit of both builds.
COMMIT_TIME = 1798800000
NOT_BUILT_AGAIN = (b"package.sh: the packages in build/board are those of the tree as it stands,"
                   b" not built again (nothing they are made from changed;"
                   b" sums in build/board/SHA256SUMS)\n")


def committed_copy(top, name, file_time):
    """A copy of the source tree in `top`/`name` whose files all date from
    `file_time`, made a git work tree of one commit at COMMIT_TIME."""
    copy = copy_of_the_tree(top, name)
    for path in copy.rglob("*"):
        os.utime(path, (file_time, file_time))
    date = f"@{COMMIT_TIME} +0000"
    env = {**os.environ, "GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date}
    for command in (["init", "-q"], ["add", "-A"], ["-c", "user.name=Test", "-c",
                                                    "user.email=test@example.org",
                                                    "commit", "-q", "-m", "One commit"]):
        subprocess.run(["git", "-c", f"safe.directory={copy}", *command], cwd=copy, env=env,
                       check=True)
    uid, gid = normal_user()
    for path in [copy, *copy.rglob("*")]:
        os.chown(path, uid, gid, follow_symlinks=False)
    return copy


@pytest.fixture(scope="module")
def built_twice():
    """Two copies of one commit in folders of names of different lengths,
    the second's files an hour newer, each with its packages built, one
    build after the other."""
    top = Path(tempfile.mkdtemp(prefix="setpoint-package-twice-"))
    try:
        now = time.time()
        trees = []
        for name, file_time in (("first", now), ("the-second-one", now + 3600)):
            tree = committed_copy(top, name, file_time)
            status, output = finish(package_sh(tree))
            assert status == 0, output[-1500:].decode(errors="replace")
            trees.append(tree)
        yield trees
    finally:
        shutil.rmtree(top)


def test_two_builds_of_one_commit_give_the_same_bytes(built_twice):
    first, second = (tree / "build" / "board" for tree in built_twice)
    for name in [*PACKAGES, "SHA256SUMS"]:
        assert (first / name).read_bytes() == (second / name).read_bytes(), name
    sums = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=first,
                          capture_output=True, text=True)
    assert sums.returncode == 0, sums.stdout + sums.stderr
    assert sorted(sums.stdout.splitlines()) == sorted(f"{name}: OK" for name in PACKAGES)
    # Every file's time is the commit's.
    with tarfile.open(first / PACKAGES[2]) as archive:
        assert {member.mtime for member in archive.getmembers()} == {COMMIT_TIME}
    listing = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(first / DEBS[0])],
                             capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(listing)) as control:
        assert {member.mtime for member in control.getmembers()} == {COMMIT_TIME}


def test_an_unchanged_tree_is_not_built_again_and_says_so(built_twice):
    board = built_twice[0] / "build" / "board"
    times = {name: (board / name).stat().st_mtime_ns for name in PACKAGES}
    status, output = finish(package_sh(built_twice[0]))
    assert (status, output) == (0, NOT_BUILT_AGAIN)
    assert {name: (board / name).stat().st_mtime_ns for name in PACKAGES} == times


def maintainers(tree):
    return {subprocess.run(["dpkg-deb", "-f", str(tree / "build" / "board" / name), "Maintainer"],
                           capture_output=True, text=True, check=True).stdout.strip()
            for name in DEBS}


def test_another_maintainer_or_a_changed_file_builds_again(tree):
    status, output = finish(package_sh(tree))
    assert status == 0, output[-1500:].decode(errors="replace")
    assert maintainers(tree) == {"setpoint_link developers <dev@setpoint-link.invalid>"}
    ada = {"DEBFULLNAME": "Ada Lovelace", "DEBEMAIL": "ada@example.org"}
    status, output = finish(package_sh(tree, **ada))
    assert status == 0, output[-1500:].decode(errors="replace")
    assert maintainers(tree) == {"Ada Lovelace <ada@example.org>"}
    sums = (tree / "build" / "board" / "SHA256SUMS").read_bytes()
    manual = tree / "doc" / "manual.md"
    manual.write_text(manual.read_text() + "\nOne more line.\n")
    status, output = finish(package_sh(tree, **ada))
    assert status == 0, output[-1500:].decode(errors="replace")
    assert NOT_BUILT_AGAIN not in output
    assert (tree / "build" / "board" / "SHA256SUMS").read_bytes() != sums


def test_lintian_s_errors_fail_the_packages(tree):
    status, output = finish(package_sh(tree, DEBEMAIL="Someone <someone@board.local>"))
    assert status == 1
    assert output.splitlines()[-1] == (
        b"package.sh: lintian finds errors or warnings in"
        b" build/board/setpoint-link_1.0.0_armel.deb:"
        b" E: setpoint-link: bogus-mail-host Maintainer someone@board.local ")
