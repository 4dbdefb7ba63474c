#!/usr/bin/env python3
"""Checks that a 64-bit ARM program runs on every core from ARMv8.0-A on.

    arm64_isa.py PROGRAM

The baseline is ARMv8.0-A, the Raspberry Pi 3's Cortex-A53; the Pi 4's
Cortex-A72 is ARMv8.0-A too. PROGRAM must not be stripped: objdump tells
code from the data in it by the mapping symbols that strip removes. The
check, of the whole program, the C library linked into it included, finds
instructions of the optional or later parts of the architecture, which the
Pi 3's and Pi 4's cores lack (neither has the cryptography extension):

- LSE atomics (ARMv8.1), CRC32, cryptography, rounding doubling multiplies,
  half-precision arithmetic, dot products and matrix multiplies;
- pointer authentication beyond its hints (the hints, such as paciasp and
  bti, are nops on an older core and pass), RCpc loads and the other
  ARMv8.3 to ARMv8.9 instructions (memory tagging, flag manipulation,
  memory copy and set, 64-byte loads, the common short sequences);
- SVE and SME;
- system registers that user space cannot read on every ARMv8.0-A core
  (the random number registers, for one);

except in the few functions of the C library and libgcc that run them only
on a core that has them (named below, each with its reason).

Exit status 0 with one line that sums up, or 1 with one line that names what
was found (2 for a program that cannot be read).
"""

import re
import sys

from arm_isa import check_code, instructions, run

OBJDUMP = "aarch64-linux-gnu-objdump"
READELF = "aarch64-linux-gnu-readelf"

LSE = "LSE atomics (ARMv8.1)"
SVE = "SVE or SME"
TAGGING = "memory tagging (ARMv8.5)"

_ACQUIRE_RELEASE = r"(?:a|l|al)?"
_SIZE = r"[bh]?"

# Instructions beyond ARMv8.0-A by their mnemonic, and the part of the
# architecture each belongs to.
BY_MNEMONIC = [
    (LSE, r"casp?" + _ACQUIRE_RELEASE + _SIZE
     + r"|ld(?:add|clr|eor|set|smax|smin|umax|umin)" + _ACQUIRE_RELEASE + _SIZE
     + r"|st(?:add|clr|eor|set|smax|smin|umax|umin)l?" + _SIZE
     + r"|swp" + _ACQUIRE_RELEASE + _SIZE),
    ("CRC32 (optional in ARMv8.0)", r"crc32c?[bhwx]"),
    ("cryptography (optional)",
     r"aes(?:e|d|mc|imc)|sha1[chmpsu]\w*|sha256\w+|sha512\w+|eor3|rax1|xar|bcax|sm3\w+|sm4\w*"),
    ("rounding doubling multiply (ARMv8.1)", r"sqrdml[as]h2?"),
    ("dot product or matrix multiply (ARMv8.2 on)",
     r"[su]dot|usdot|sudot|[su]mmla|usmmla|bfdot|bfmmla|bfmlal[bt]|bfcvt\w*|fmlal2?|fmlsl2?"),
    ("pointer authentication (ARMv8.3)",
     r"pac(?:ia|ib|da|db|ga|iza|izb|dza|dzb)|aut(?:ia|ib|da|db|iza|izb|dza|dzb)|xpac[id]"
     r"|bra[ab]z?|blra[ab]z?|reta[ab]|ereta[ab]|ldra[ab]"),
    ("ARMv8.3 to ARMv8.7",
     r"fjcvtzs|fcmla|fcadd|ldapr[bh]?|ldapur\w*|stlur\w*|cfinv|rmif|setf(?:8|16)"
     r"|axflag|xaflag|frint(?:32|64)[xz]|sb|ld64b|st64bv?0?|wfet|wfit"),
    (TAGGING, r"irg|gmi|subps?|addg|subg|ldgm?|stgm?|stzgm?|st2g|stz2g|stgp"),
    ("memory copy and set (ARMv8.8)", r"cpyf?[pme]\w*|setg?[pme]\w*"),
    (SVE, r"cnt[bhwd]|(?:sq|uq)?(?:inc|dec)[bhwd]|addvl|addpl|rdvl|addsvl|addspl|rdsvl"
     r"|ptrue\w*|pfalse|setffr|rdffrs?|wrffr|smstart|smstop|zero"),
]
BY_MNEMONIC = [(part, re.compile(r"(?:" + pattern + r")$")) for part, pattern in BY_MNEMONIC]

# SVE and SME registers among the operands: z0-z31, p0-p15, za.
SVE_REGISTER = re.compile(r"(?<![\w.#])(?:z\d+|p\d+|za\w*)(?![\w])")
# Half-precision arithmetic (ARMv8.2): a floating-point instruction on h
# registers or 4h/8h vectors; ARMv8.0's conversions to and from them pass.
HALF = re.compile(r"(?<![\w.#])h\d+\b|\.[48]h\b")
HALF_CONVERSIONS = re.compile(r"fcvt[ln]?2?$")
# The common short sequences (ARMv8.9) on general registers; their vector
# forms (cnt v0.8b, smax v0.4s) are ARMv8.0.
SHORT_SEQUENCE = re.compile(r"(?:abs|cnt|ctz|[su]max|[su]min)$")
GENERAL_REGISTER = re.compile(r"[wx](?:\d+|zr)\b")

# System registers that user space reads or writes on every ARMv8.0-A core
# under Linux (the kernel emulates reads of the ID registers).
USER_REGISTERS = re.compile(
    r"(?:tpidr_el0|tpidrro_el0|fpcr|fpsr|nzcv|ctr_el0|dczid_el0|cntvct_el0|cntfrq_el0"
    r"|midr_el1|mpidr_el1|revidr_el1|id_aa64\w+_el1)$")

# Where the C library and libgcc hold such instructions, and why they never
# run on a core without them: by part of the architecture, the functions
# (a name, or a prefix ending in "_") and the reason.
GUARDED = {
    LSE: (("__aarch64_",),
          "libgcc's atomics use LSE only when the kernel reports it, and exclusive "
          "loads and stores otherwise"),
    SVE: (("__memcpy_a64fx", "__memmove_a64fx", "__memset_a64fx", "__memcpy_sve",
           "__memmove_sve"),
          "the C library picks these copies only on a core that reports SVE"),
    TAGGING: (("__libc_malloc", "__calloc", "__free", "__libc_realloc", "_int_realloc",
               "_int_memalign", "_mid_memalign", "__malloc_usable_size",
               "__libc_mtag_tag_region", "__libc_mtag_tag_zero_region"),
              "malloc tags memory only when tagging is on (the glibc.mem.tagging tunable "
              "on a core that reports it)"),
}
# libgcc's unwinder reads the SVE vector length only for the VG register,
# which only the unwind tables of SVE code name.
GUARDED_SVE_UNWINDER = ("_Unwind_GetGR", "execute_stack_op", "uw_update_context",
                        "uw_update_context_1")

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t[0-9a-f]{8}\s*\t(\S+)(?:\t(.*))?$")
# The copies GCC makes of a function keep its name with a suffix.
CLONE = re.compile(r"\.(?:constprop|part|isra|cold)\.\d+$|\.cold$")


def base_name(function):
    while CLONE.search(function):
        function = CLONE.sub("", function)
    return function


def guarded(part, function):
    name = base_name(function)
    if part == SVE and name in GUARDED_SVE_UNWINDER:
        return True
    functions = GUARDED.get(part, ((), ""))[0]
    return any(name == f or (f.endswith("_") and name.startswith(f)) for f in functions)


def part_of(mnemonic, operands):
    """The part of the architecture beyond ARMv8.0-A that one instruction
    belongs to, or None."""
    for part, pattern in BY_MNEMONIC:
        if pattern.match(mnemonic):
            return part
    if SVE_REGISTER.search(operands):
        return SVE
    if mnemonic.startswith("f") and not HALF_CONVERSIONS.match(mnemonic) and HALF.search(operands):
        return "half-precision arithmetic (ARMv8.2)"
    if SHORT_SEQUENCE.match(mnemonic) and GENERAL_REGISTER.match(operands):
        return "common short sequence (ARMv8.9)"
    if mnemonic == "dc" and re.match(r"g", operands):
        return TAGGING
    if mnemonic in ("mrs", "msr"):
        register = operands.split(",")[1 if mnemonic == "mrs" else 0].strip()
        if not USER_REGISTERS.match(register):
            return f"system register {register}"
    return None


def instruction_faults(disassembly):
    """(count of instructions, list of (function, mnemonic, address, fault))."""
    count = 0
    faults = []
    for function, instruction in instructions(disassembly, INSTRUCTION, 2):
        address, mnemonic, operands = instruction.groups()
        operands = (operands or "").split("//")[0].strip()
        count += 1
        part = part_of(mnemonic, operands)
        if part and not guarded(part, function):
            faults.append((function, mnemonic, address, part))
    return count, faults


def main(argv):
    if len(argv) != 2:
        print("usage: arm64_isa.py PROGRAM", file=sys.stderr)
        return 2
    program = argv[1]
    if not re.search(r"Machine:\s+AArch64", run([READELF, "-h", program])):
        print(f"arm64_isa.py: {program} is not a 64-bit ARM program", file=sys.stderr)
        return 2
    return check_code("arm64_isa.py", program, (READELF, OBJDUMP), instruction_faults,
                      "ARMv8.0-A", "none beyond ARMv8.0-A, later ones only where the C library "
                      "or libgcc checks the core first")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
