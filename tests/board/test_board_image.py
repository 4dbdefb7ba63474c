"""tools/board_image.sh when its Debian packages cannot be had: it names
what is wrong in one line and leaves the image it built before alone. apt
is pointed at a package repository in a local directory, so nothing goes
over the network."""

import hashlib
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
IMAGE = ROOT / "build" / "board-image"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="apt-get update needs root")


def entry(package, version, filename, depends=None):
    lines = [f"Package: {package}", "Architecture: armhf", f"Version: {version}",
             f"Filename: ./{filename}", "Size: 4", f"SHA256: {hashlib.sha256(b'none').hexdigest()}"]
    if depends:
        lines.append(f"Depends: {depends}")
    return "\n".join(lines) + "\n"


# The three packages the image needs, with .deb files that are not there.
UNFETCHABLE = "\n".join([
    entry("linux-image-armmp", "9.9", "linux-image-armmp.deb", "linux-image-9.9-armmp (= 9.9)"),
    entry("linux-image-9.9-armmp", "9.9", "linux-image-9.9-armmp.deb"),
    entry("busybox-static", "9.9", "busybox-static.deb"),
    entry("libc6", "9.9", "libc6.deb"),
])


def apt_config(tmp_path, packages):
    """An APT_CONFIG whose only source is a local directory that lists
    `packages` (the text of a Packages file)."""
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "Packages").write_text(packages)
    for path in ("lists/partial", "cache/archives/partial", "sources.list.d"):
        (tmp_path / path).mkdir(parents=True)
    (tmp_path / "sources.list").write_text(f"deb [trusted=yes arch=armhf] file:{repo} ./\n")
    config = tmp_path / "apt.conf"
    config.write_text(f'Dir::State::Lists "{tmp_path}/lists";\n'
                      f'Dir::Cache "{tmp_path}/cache";\n'
                      f'Dir::Etc::SourceList "{tmp_path}/sources.list";\n'
                      f'Dir::Etc::SourceParts "{tmp_path}/sources.list.d";\n')
    return config


def image_files():
    return {path.name: path.read_bytes() for path in IMAGE.glob("*") if path.is_file()}


@pytest.mark.parametrize("packages,message", [
    ("", "board image: Debian package linux-image-armmp:armhf not found in the package lists"),
    (UNFETCHABLE, "board image: download of linux-image-9.9-armmp:armhf 9.9 failed"),
])
def test_packages_that_cannot_be_had_are_named(tmp_path, packages, message):
    before = image_files()
    result = subprocess.run(["bash", "tools/board_image.sh"], cwd=ROOT, capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=300,
                            env=dict(os.environ, APT_CONFIG=str(apt_config(tmp_path, packages))))
    assert result.returncode == 1
    assert result.stderr.decode().splitlines()[-1] == message
    assert image_files() == before
