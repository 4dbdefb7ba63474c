#!/usr/bin/env python3
"""Checks that a program loads on a kernel with 4K, 16K or 64K pages.

    page_alignment.py PROGRAM...

A 64-bit ARM kernel with 16K pages (the Raspberry Pi 5's own) runs a 32-bit
program only when its segments are aligned to the page size: the kernel
maps each loadable segment in whole pages, and where two segments share a
page, the second mapping takes that page from the first (the end of the
code loses its execute permission to the data after it). So every loadable
segment must:

- be aligned to 64K (p_align), the largest page size;
- lie at the same place within a 64K page in the file and in memory;
- share no 64K page with the segment before it.

The program headers are read from the ELF file itself (32-bit or 64-bit,
little-endian), so a stripped program, as packaged, can be checked. Exit
status 0 with one line a program, or 1 with one line that names what was
found (2 for a file that is no such ELF program).
"""

import struct
import sys

PAGE = 0x10000
PT_LOAD = 1
# By e_ident's class byte: the layout of the ELF header from e_phoff on
# (e_phoff, e_phentsize, e_phnum) and of one program header (p_type,
# p_offset, p_vaddr, p_filesz, p_memsz, p_align), and where e_phoff is.
LAYOUTS = {
    1: ("<I10xHH", "<III4xII4xI"),  # ELFCLASS32
    2: ("<Q14xHH", "<I4xQQ8xQQQ"),  # ELFCLASS64
}
PHOFF_AT = {1: 28, 2: 32}


class NotAProgram(Exception):
    pass


def load_segments(image):
    """(p_offset, p_vaddr, p_filesz, p_memsz, p_align) of each loadable
    segment of the ELF file `image` (bytes), in the order of the headers."""
    if image[:4] != b"\x7fELF" or image[4] not in LAYOUTS or image[5] != 1:
        raise NotAProgram("not a little-endian ELF file")
    header, entry = LAYOUTS[image[4]]
    size = struct.calcsize(entry)
    try:
        phoff, phentsize, phnum = struct.unpack_from(header, image, PHOFF_AT[image[4]])
        if phnum == 0 or phentsize < size:
            raise NotAProgram("no program headers")
        headers = [struct.unpack_from(entry, image, phoff + i * phentsize) for i in range(phnum)]
    except struct.error:
        raise NotAProgram("its program headers are cut short") from None
    return [fields[1:] for fields in headers if fields[0] == PT_LOAD]


def faults(segments):
    """What keeps `segments` (load_segments) from loading with 64K pages."""
    found = []
    previous_end = None
    for number, (offset, vaddr, _, memsz, align) in enumerate(segments, 1):
        where = f"LOAD segment {number} at 0x{vaddr:x}"
        if align < PAGE:
            found.append(f"{where} is aligned to 0x{align:x}")
        elif (vaddr - offset) % PAGE:
            found.append(f"{where} lies at 0x{offset:x} in the file, elsewhere in its page")
        if previous_end is not None and vaddr // PAGE * PAGE < previous_end:
            found.append(f"{where} shares a 64K page with the segment before it")
        previous_end = -(-(vaddr + memsz) // PAGE) * PAGE
    if not segments:
        found.append("no LOAD segment")
    return found


def main(argv):
    if len(argv) < 2:
        print("usage: page_alignment.py PROGRAM...", file=sys.stderr)
        return 2
    status = 0
    for program in argv[1:]:
        try:
            with open(program, "rb") as file:
                segments = load_segments(file.read())
        except (OSError, NotAProgram) as error:
            print(f"page_alignment.py: {program}: {getattr(error, 'strerror', None) or error}",
                  file=sys.stderr)
            return 2
        found = faults(segments)
        if found:
            print(f"page_alignment.py: {program} does not load with 16K or 64K pages: "
                  f"{'; '.join(found)}", file=sys.stderr)
            status = 1
        else:
            print(f"page_alignment.py: {program}: {len(segments)} LOAD segments, "
                  "each aligned to 64K and on pages of its own")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
