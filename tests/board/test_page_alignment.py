"""The packaged program's segments as a kernel maps them: each on pages of
its own, for pages of 4K, 16K and 64K. A 64-bit kernel with 16K pages (the
Raspberry Pi 5's) runs a 32-bit program only so: a segment whose place in
memory is off from its place in the file by other than a whole number of
pages cannot be mapped (exec fails), and two segments that share a page
share its rights (code loses its right to run, or read-only data becomes
writable)."""

import io
import struct
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGES = ROOT / "build" / "board"
PROGRAM = "usr/bin/setpoint_link"
PAGE_SIZES = (0x1000, 0x4000, 0x10000)
PT_LOAD = 1


def load_segments(elf):
    """(offset, address, size in memory) of each LOAD segment of the ELF
    file `elf` (its bytes), 32- or 64-bit."""
    assert elf[:4] == b"\x7fELF", "not an ELF file"
    order = "<" if elf[5] == 1 else ">"
    if elf[4] == 2:
        (table,), (entry_size, count) = (struct.unpack_from(order + "Q", elf, 0x20),
                                         struct.unpack_from(order + "HH", elf, 0x36))
        fields, names = "IIQQQQQQ", ("type", "flags", "offset", "address", "", "", "size", "")
    else:
        (table,), (entry_size, count) = (struct.unpack_from(order + "I", elf, 0x1c),
                                         struct.unpack_from(order + "HH", elf, 0x2a))
        fields, names = "IIIIIIII", ("type", "offset", "address", "", "", "size", "", "")
    segments = []
    for index in range(count):
        header = dict(zip(names, struct.unpack_from(order + fields, elf,
                                                    table + index * entry_size)))
        if header["type"] == PT_LOAD:
            segments.append((header["offset"], header["address"], header["size"]))
    return segments


def page_faults(segments, page):
    """What keeps `segments` (sorted by address) from pages of `page` bytes
    of their own; [] when nothing does."""
    faults = [f"the segment at {address:#x} lies {address - offset:#x} from its place in the"
              f" file, not a multiple of {page:#x}"
              for offset, address, _ in segments if (address - offset) % page]
    for (_, first, size), (_, second, _) in zip(segments, segments[1:]):
        if (first + size - 1) // page == second // page:
            faults.append(f"the segments at {first:#x} and {second:#x} share the page at"
                          f" {second // page * page:#x}")
    return faults


def packaged_program(package):
    """The bytes of the program in `package`, a .deb or a tarball."""
    if package.suffix == ".deb":
        archive = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(package)],
                                 capture_output=True, check=True).stdout
        member = f"./{PROGRAM}"
    else:
        archive = package.read_bytes()
        member = PROGRAM
    with tarfile.open(fileobj=io.BytesIO(archive)) as files:
        return files.extractfile(member).read()


PACKAGED = sorted(PACKAGES.glob("setpoint-link_*.deb")) + sorted(
    PACKAGES.glob("setpoint-link_*.tar.gz"))


@pytest.mark.parametrize("package", PACKAGED or [None],
                         ids=[path.name for path in PACKAGED] or ["none"])
@pytest.mark.parametrize("page", PAGE_SIZES, ids=lambda page: f"{page // 1024}K")
def test_each_segment_of_the_packaged_program_is_on_pages_of_its_own(package, page):
    if package is None:
        pytest.skip("no packages in build/board (bash tools/package.sh)")
    segments = load_segments(packaged_program(package))
    assert len(segments) >= 2
    assert page_faults(segments, page) == []


# Laid out for 4K pages: Debian's armhf busybox (its exec fails on a 16K
# kernel) and this program before it was linked for 64K pages.
BUSYBOX = [(0x0, 0x10000, 0x134088), (0x1344d4, 0x1454d4, 0x900c)]
FOR_4K = [(0x0, 0x10000, 0x8845c), (0x890ac, 0x990ac, 0x275a4)]


@pytest.mark.parametrize("segments,page,faults", [
    (BUSYBOX, 0x1000, []),
    (BUSYBOX, 0x4000, ["the segment at 0x1454d4 lies 0x11000 from its place in the file,"
                       " not a multiple of 0x4000",
                       "the segments at 0x10000 and 0x1454d4 share the page at 0x144000"]),
    (FOR_4K, 0x1000, []),
    (FOR_4K, 0x4000, ["the segments at 0x10000 and 0x990ac share the page at 0x98000"]),
    ([(0x0, 0x10000, 0x8845c), (0x8e0ac, 0xae0ac, 0x275a4)], 0x10000, []),
])
def test_segments_off_the_page_or_sharing_one_are_told(segments, page, faults):
    assert page_faults(segments, page) == faults
