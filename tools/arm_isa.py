#!/usr/bin/env python3
"""Checks that a 32-bit ARM program runs on every core from ARMv5TE on.

    arm_isa.py PROGRAM

PROGRAM must not be stripped: objdump tells code from the data in it (and
ARM code from Thumb code) by the mapping symbols that strip removes. The
check, of the whole program, the C library linked into it included:

- its build attributes name ARMv5TE or older, no Thumb-2, no floating-point
  unit and no NEON;
- no instruction of a later architecture: ARMv6 and on (exclusive loads and
  stores, barriers, hints, media instructions, movw/movt, divides, ...);
- no Thumb-2: the only 32-bit Thumb instruction is the Thumb-1 bl/blx pair;
- no swp, which ARMv8 cores lack;
- no floating-point, SIMD or other coprocessor instruction, except in the
  few functions of the C library and the unwinder that run them only on a
  core that has the unit (named below, each with its reason).

Exit status 0 with one line that sums up, or 1 with one line that names what
was found (2 for a program that cannot be read).
"""

import os
import re
import subprocess
import sys

OBJDUMP = "arm-linux-gnueabi-objdump"
READELF = "arm-linux-gnueabi-readelf"

CONDITION = r"(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"

# Mnemonics of ARMv6 and later, as objdump writes them in unified syntax.
# ARMv5TE's own instructions that look alike (qadd, qdsub, smlabb, smlal,
# smulwt, ldrd, ldrbt, pld, clz, blx) are not among them.
NEWER = re.compile(
    r"^(?:"
    r"ldrex[bhd]?|strex[bhd]?|clrex|"                       # v6, v6K
    r"rev|rev16|revsh|rbit|"
    r"[su]xta?(?:b|h|b16)|"                                 # extends
    r"pkh(?:bt|tb)|[su]sat(?:16)?|sel|setend|cps(?:ie|id)?|srs\w*|rfe\w*|"
    r"(?:[su]|q|sh|uq|uh)(?:add16|sub16|add8|sub8|asx|sax|addsubx|subaddx)|"
    r"umaal|usada?8|sml[as]l?dx?|smm(?:la|ls|ul)r?|smu[as]dx?|bxj|"
    r"movw|movt|bfc|bfi|[su]bfx|mls|[su]div|ldr(?:h|sb|sh)t|strht|"  # v6T2, v7
    r"dmb|dsb|isb|pli|dbg|smc|hvc|eret|"
    r"yield|wfe|wfi|sevl?|"                                 # hints
    r"lda(?:ex)?[bhd]?|stl(?:ex)?[bhd]?|hlt|crc32c?[bhw]|"  # v8
    r"aes\w+|sha\w+"
    r")" + CONDITION + r"(?:\.\w+)*$")

# Deprecated in ARMv6, and gone from ARMv8 cores unless the kernel
# emulates it.
SWAP = re.compile(r"^swpb?" + CONDITION + "$")

# Where the C library and the unwinder hold coprocessor instructions
# (floating point, iWMMXt), and why they never run on a core without the
# unit.
GUARDED = {
    "__sigsetjmp": "saves VFP or FPA registers only when the kernel reports the unit",
    "__longjmp": "restores VFP or FPA registers only when the kernel reports the unit",
    "round_and_return": "reads the VFP rounding mode only when the kernel reports VFP",
    "__printf_fp_l": "reads the VFP rounding mode only when the kernel reports VFP",
    "__printf_fphex": "reads the VFP rounding mode only when the kernel reports VFP",
}
GUARDED_PREFIXES = {
    "__gnu_Unwind_Save_": "the unwinder saves a unit's registers only for a frame that used them",
    "__gnu_Unwind_Restore_":
        "the unwinder restores a unit's registers only for a frame that used them",
}

# The nop that objdump shows for mov r0, r0 (ARM) or mov r8, r8 (Thumb) is
# ARMv5TE; the hint nop is not.
OLD_NOPS = {"e1a00000", "46c0"}

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{4,8}(?: [0-9a-f]{4})?)\s*\t(\S+)")


def guarded(function):
    return function in GUARDED or function.startswith(tuple(GUARDED_PREFIXES))


def coprocessor(word):
    """Coprocessor or NEON, by the ARM-state encoding."""
    if (word >> 24) & 0xF == 0xE or (word >> 25) & 0x7 == 0x6:
        return True  # cdp, mcr, mrc; ldc, stc, mcrr, mrrc (also their "2" forms)
    if word >> 28 != 0xF:
        return False
    return (word >> 25) & 0x7F == 0x79 or ((word >> 24) & 0xFF == 0xF4 and not word & 1 << 20)


def fault(raw, mnemonic, function):
    """What is wrong with one instruction, or None."""
    if " " in raw:
        return None if mnemonic in ("bl", "blx") else "Thumb-2"
    if mnemonic == "nop":
        return None if raw in OLD_NOPS else "newer than ARMv5TE"
    if NEWER.match(mnemonic):
        return "newer than ARMv5TE"
    if SWAP.match(mnemonic):
        return "swp, which ARMv8 cores lack"
    if len(raw) == 8 and coprocessor(int(raw, 16)) and not guarded(function):
        return "coprocessor: floating point, SIMD or system"
    return None


def attribute_faults(attributes):
    """What the build attributes (readelf -A) claim beyond ARMv5TE."""
    faults = []
    arch = re.search(r"Tag_CPU_arch: (\S+)", attributes)
    if not arch or arch.group(1) not in ("v4", "v4T", "v5T", "v5TE", "v5TEJ"):
        faults.append(f"Tag_CPU_arch {arch.group(1) if arch else 'missing'}")
    if "Thumb-2" in attributes:
        faults.append("Tag_THUMB_ISA_use Thumb-2")
    for tag in ("Tag_FP_arch", "Tag_Advanced_SIMD_arch", "Tag_WMMX_arch", "Tag_VFP_arch"):
        if tag in attributes:
            faults.append(tag)
    return faults


def instructions(disassembly, pattern, mnemonic_group):
    """(function, match) for each line of objdump's output that `pattern`
    matches, data in the code (.word, .short, .byte, .inst) left out."""
    function = "?"
    for line in disassembly.splitlines():
        label = FUNCTION.match(line)
        if label:
            function = label.group(2)
            continue
        instruction = pattern.match(line)
        if instruction and not instruction.group(mnemonic_group).startswith("."):
            yield function, instruction


def instruction_faults(disassembly):
    """(count of instructions, list of (function, mnemonic, address, fault))."""
    count = 0
    faults = []
    for function, instruction in instructions(disassembly, INSTRUCTION, 3):
        address, raw, mnemonic = instruction.groups()
        count += 1
        what = fault(raw, mnemonic, function)
        if what:
            faults.append((function, mnemonic, address, what))
    return count, faults


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        message = (result.stderr.strip().splitlines() or ["no message"])[-1]
        tool = os.path.basename(sys.argv[0])
        print(f"{tool}: {' '.join(command)} failed: {message}", file=sys.stderr)
        sys.exit(2)
    return result.stdout


def summary(faults):
    """The first few faults, grouped by function, and how many in all."""
    shown = {}
    for function, mnemonic, address, what in faults:
        shown.setdefault((function, what), []).append(f"{mnemonic} at 0x{address}")
    parts = [f"{function}: {', '.join(found[:3])} ({what})"
             for (function, what), found in list(shown.items())[:5]]
    return "; ".join(parts) + f" ({len(faults)} in all)"


def check_code(tool, program, binutils, instruction_faults, baseline, passed):
    """The exit status, after one line that says why (or, with 0,
    `passed`)."""
    readelf, objdump = binutils
    if ".symtab" not in run([readelf, "-S", "-W", program]):
        print(f"{tool}: {program} is stripped: without its mapping symbols data "
              "cannot be told from code (check the program before it is stripped)",
              file=sys.stderr)
        return 2
    count, faults = instruction_faults(run([objdump, "-d", program]))
    if count == 0:
        print(f"{tool}: {program} has no code that objdump can show", file=sys.stderr)
        return 2
    if faults:
        print(f"{tool}: {program} has instructions that not every ARM core "
              f"from {baseline} on runs: {summary(faults)}", file=sys.stderr)
        return 1
    print(f"{tool}: {program}: {count} instructions, {passed}")
    return 0


def main(argv):
    if len(argv) != 2:
        print("usage: arm_isa.py PROGRAM", file=sys.stderr)
        return 2
    program = argv[1]
    attributes = run([READELF, "-A", program])
    bad_attributes = attribute_faults(attributes)
    if bad_attributes:
        print(f"arm_isa.py: {program} is built for more than ARMv5TE: "
              f"{', '.join(bad_attributes)}", file=sys.stderr)
        return 1
    return check_code("arm_isa.py", program, (READELF, OBJDUMP), instruction_faults, "ARMv5TE",
                      "none newer than ARMv5TE, no Thumb-2, floating point only where the C "
                      "library checks the core first")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
