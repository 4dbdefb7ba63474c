"""The packaged programs load on a kernel with 16K or 64K pages (the
Raspberry Pi 5's own kernel has 16K), as tools/page_alignment.py reads
their program headers; and that check itself, on small programs linked
here with the linker's 4K and with 64K alignment."""

import io
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import page_alignment
import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "page_alignment.py"
PACKAGES = ROOT / "build" / "board"
PROGRAM = "usr/bin/setpoint_link"

# The cross tools of each kind of program: a little code and a little data.
TOOLS = {"32-bit": "arm-linux-gnueabi-", "64-bit": "aarch64-linux-gnu-"}
SOURCE = ".text\n.global _start\n_start:\n.word 0, 0\n.data\n.word 1\n"


def linked(tmp_path, kind, page):
    """A program of `kind` linked with segments aligned to `page`."""
    tools = TOOLS[kind]
    if shutil.which(tools + "ld") is None:
        pytest.skip(f"{tools}ld missing")
    (tmp_path / "code.s").write_text(SOURCE)
    subprocess.run([tools + "as", str(tmp_path / "code.s"), "-o", str(tmp_path / "code.o")],
                   check=True)
    program = tmp_path / "program"
    subprocess.run([tools + "ld", "-z", f"max-page-size={page:#x}", "-z", "noseparate-code",
                    str(tmp_path / "code.o"), "-o", str(program)], check=True)
    return program


def check(*paths):
    return subprocess.run([sys.executable, str(CHECK), *map(str, paths)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("kind", TOOLS)
def test_4k_alignment_is_found(tmp_path, kind):
    result = check(linked(tmp_path, kind, 0x1000))
    assert result.returncode == 1
    assert "is aligned to 0x1000" in result.stderr
    assert "shares a 64K page with the segment before it" in result.stderr
    assert result.stderr.count("\n") == 1


@pytest.mark.parametrize("kind", TOOLS)
def test_64k_alignment_passes_stripped_too(tmp_path, kind):
    program = linked(tmp_path, kind, 0x10000)
    subprocess.run([TOOLS[kind] + "strip", str(program)], check=True)
    result = check(program)
    assert result.returncode == 0, result.stderr
    assert "2 LOAD segments, each aligned to 64K" in result.stdout


def test_segment_elsewhere_in_its_page_is_found():
    segments = [(0x0, 0x10000, 0x100, 0x100, 0x10000), (0x20100, 0x30200, 4, 4, 0x10000)]
    assert page_alignment.faults(segments) == [
        "LOAD segment 2 at 0x30200 lies at 0x20100 in the file, elsewhere in its page"]


@pytest.mark.parametrize("image, message", [
    (b"#!/bin/sh\n", "not a little-endian ELF file"),
    (b"\x7fELF\x01\x01\x01" + bytes(20), "its program headers are cut short"),
])
def test_what_is_no_program_is_refused(tmp_path, image, message):
    path = tmp_path / "file"
    path.write_bytes(image)
    result = check(path)
    assert result.returncode == 2
    assert result.stderr == f"page_alignment.py: {path}: {message}\n"


def packaged_program(package):
    """The bytes of the program in `package` (.deb or .tar.gz)."""
    if package.suffix == ".deb":
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(package)],
                              capture_output=True, check=True).stdout
        archive = tarfile.open(fileobj=io.BytesIO(data))
        name = "./" + PROGRAM
    else:
        archive = tarfile.open(package)
        name = PROGRAM
    with archive:
        return archive.extractfile(name).read()


def test_every_package_s_program_loads_with_64k_pages():
    packages = sorted([*PACKAGES.glob("setpoint-link_*.deb"),
                       *PACKAGES.glob("setpoint-link_*.tar.gz")])
    if not packages:
        pytest.skip(f"no packages in {PACKAGES} (tools/package.sh builds them)")
    for package in packages:
        segments = page_alignment.load_segments(packaged_program(package))
        assert page_alignment.faults(segments) == [], package.name
        assert {align for *_, align in segments} == {0x10000}, package.name
