"""tools/board/image.sh: an image that is up to date is found so without a
look at the package lists, and when its Debian packages cannot be had it
names what is wrong in one line and leaves the image it built before
alone. apt is pointed at a package repository in a local directory, so
nothing goes over the network."""

import hashlib
import os
import subprocess
from pathlib import Path

import pytest
from board import boards

ROOT = Path(__file__).resolve().parents[2]
IMAGES = ROOT / "build" / "board-image"

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="apt-get update needs root")


def entry(arch, package, version, filename, depends=None):
    lines = [f"Package: {package}", f"Architecture: {arch}", f"Version: {version}",
             f"Filename: ./{filename}", "Size: 4", f"SHA256: {hashlib.sha256(b'none').hexdigest()}"]
    if depends:
        lines.append(f"Depends: {depends}")
    return "\n".join(lines) + "\n"


def unfetchable(board):
    """A package list naming the packages the image of `board` needs, with
    .deb files that are not there."""
    record = boards.RECORDS[board]
    kernel = f"linux-image-9.9-{board}"
    return "\n".join([
        entry(record.kernel_arch, record.kernel_package, "9.9", f"{record.kernel_package}.deb",
              f"{kernel} (= 9.9)"),
        entry(record.kernel_arch, kernel, "9.9", f"{kernel}.deb"),
        *(entry(record.user_land_arch, name, "9.9", f"{name}.deb")
          for name in record.base_packages),
    ])


def apt_config(tmp_path, board, packages):
    """An APT_CONFIG whose only source is a local directory that lists
    `packages` (the text of a Packages file) for the architecture of
    `board`."""
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "Packages").write_text(packages)
    for path in ("lists/partial", "cache/archives/partial", "sources.list.d"):
        (tmp_path / path).mkdir(parents=True)
    record = boards.RECORDS[board]
    arches = " ".join(sorted({record.kernel_arch, record.user_land_arch}))
    (tmp_path / "sources.list").write_text("")
    # For a board whose kernel comes from a suite of its own, the directory
    # stands in the source that image.sh would add for that suite.
    source = tmp_path / "sources.list.d" / (record.suite_source or "local.sources")
    source.write_text(f"Types: deb\nURIs: file:{repo}\nSuites: ./\nArchitectures: {arches}\n"
                      "Trusted: yes\n")
    config = tmp_path / "apt.conf"
    config.write_text(f'Dir::State::Lists "{tmp_path}/lists";\n'
                      f'Dir::Cache "{tmp_path}/cache";\n'
                      f'Dir::Etc::SourceList "{tmp_path}/sources.list";\n'
                      f'Dir::Etc::SourceParts "{tmp_path}/sources.list.d";\n')
    return config


def image_files(board):
    return {path.name: path.read_bytes() for path in (IMAGES / board).glob("*") if path.is_file()}


def board_image(board, config, *options, environment=None):
    return subprocess.run(["bash", "tools/board/image.sh", "--board", board, *options], cwd=ROOT,
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=900,
                          env=dict(os.environ, APT_CONFIG=str(config), **(environment or {})))


@needs_root
@pytest.mark.parametrize("asked", [["--refresh"], {"BOARD_REFRESH": "1"}])
@pytest.mark.parametrize("board", boards.NAMES)
@pytest.mark.parametrize("packages,message", [
    (lambda board: "", "board image: Debian package {meta}:{arch} not found in the package lists"),
    (unfetchable, "board image: download of linux-image-9.9-{board}:{arch} 9.9 failed"),
])
def test_packages_that_cannot_be_had_are_named(tmp_path, board, asked, packages, message):
    arch, meta = boards.RECORDS[board].kernel_arch, boards.RECORDS[board].kernel_package
    before = image_files(board)
    options, environment = (asked, None) if isinstance(asked, list) else ([], asked)
    result = board_image(board, apt_config(tmp_path, board, packages(board)), *options,
                         environment=environment)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines()[-1] == message.format(board=board, arch=arch,
                                                                     meta=meta)
    assert image_files(board) == before
    assert not list((IMAGES / board).glob("work.*"))


@pytest.mark.parametrize("board", boards.NAMES)
def test_an_image_that_is_up_to_date_is_found_so_without_the_package_lists(tmp_path, board):
    if not (IMAGES / board / "versions").is_file():
        pytest.skip(f"no image of the {board} board yet"
                    f" (bash tools/board/image.sh --board {board})")
    # Package lists that name nothing: any look-up in them would fail.
    config = apt_config(tmp_path, board, "")
    # The first run may rebuild from the kept downloads, if the package changed.
    assert board_image(board, config).returncode == 0
    before = image_files(board)
    result = board_image(board, config)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr.decode().splitlines()[-1] == (
        f"board image: up to date (build/board-image/{board}; newer Debian packages: --refresh)")
    assert image_files(board) == before


@pytest.mark.parametrize("arguments,message", [
    (["--board", "pi1"], f"board image: unknown board 'pi1' (expected: {boards.names_text()})"),
    (["--fresh"], "board image: unknown option '--fresh' (usage: tools/board/image.sh"
                  " [--board NAME] [--refresh] [PACKAGE.deb])"),
    (["a.deb", "b.deb"], "board image: one package only (usage: tools/board/image.sh"
                         " [--board NAME] [--refresh] [PACKAGE.deb])"),
    (["--board", "pi0", "build/board/no-such.deb"],
     "board image: no such package: build/board/no-such.deb"),
])
def test_bad_arguments_are_refused_in_one_line(arguments, message):
    result = subprocess.run(["bash", "tools/board/image.sh", *arguments], cwd=ROOT,
                            capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
    assert (result.returncode, result.stderr.decode().splitlines()[-1]) == (1, message)


SUITE_BOARDS = [name for name, record in boards.RECORDS.items() if record.kernel_suite]


@needs_root
@pytest.mark.parametrize("board", SUITE_BOARDS)
def test_the_kernels_suite_is_added_from_the_releases_mirror_for_the_kernels_architecture(
        tmp_path, board):
    record = boards.RECORDS[board]
    release = record.kernel_suite.split("-")[0]
    # The release's own suite in Debian's layout, with one package that no
    # board needs; the kernel's suite is not there, so the package lists
    # fail once it is added.
    repo = tmp_path / "archive"
    suite = repo / "dists" / release
    arches = sorted({record.kernel_arch, record.user_land_arch})
    lists = {f"main/binary-{arch}/Packages": entry(arch, "other", "1", "other.deb").encode()
             for arch in arches}
    for path, text in lists.items():
        (suite / path).parent.mkdir(parents=True, exist_ok=True)
        (suite / path).write_bytes(text)
    sums = "".join(f" {hashlib.sha256(text).hexdigest()} {len(text)} {path}\n"
                   for path, text in lists.items())
    (suite / "Release").write_text(f"Codename: {release}\nSuite: {release}\nComponents: main\n"
                                   f"SHA256:\n{sums}")
    config = apt_config(tmp_path, board, "")
    (tmp_path / "sources.list.d" / record.suite_source).unlink()
    (tmp_path / "sources.list").write_text(f"deb [trusted=yes] file:{repo} {release} main\n")
    environment = dict(os.environ, APT_CONFIG=str(config))
    subprocess.run(["apt-get", "update", "-q"], env=environment, check=True, capture_output=True)
    before = image_files(board)

    result = board_image(board, config, "--refresh")
    lines = result.stderr.decode().splitlines()
    added = tmp_path / "sources.list.d" / record.suite_source
    assert (f"board image: adding {record.kernel_suite} ({record.kernel_arch} only) to apt's"
            f" sources for the {board} board's kernel ({added})") in lines
    assert added.read_text() == (
        f"Types: deb\nURIs: file:{repo}/\nSuites: {record.kernel_suite}\nComponents: main\n"
        f"Architectures: {record.kernel_arch}\n"
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    assert (result.returncode, lines[-1]) == (1, "board image: apt-get update failed")
    assert image_files(board) == before
    # Added once: the next run finds its own source and adds nothing.
    again = board_image(board, config, "--refresh").stderr.decode()
    assert "adding" not in again and added.read_text().startswith("Types: deb\n")
