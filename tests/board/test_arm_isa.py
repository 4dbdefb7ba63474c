"""tools/arm_isa.py, the check that the board's program runs on every ARM
core from ARMv5TE on: small objects assembled here, each with one thing in
it that the check must find, or must let pass."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "arm_isa.py"
ASSEMBLER = "arm-linux-gnueabi-as"

pytestmark = pytest.mark.skipif(
    shutil.which(ASSEMBLER) is None,
    reason=f"{ASSEMBLER} (Debian package binutils-arm-linux-gnueabi) missing")


def assembled(tmp_path, source, flags=("-march=armv5te",)):
    """An object file of `source` (unified syntax, ARM state first)."""
    path = tmp_path / "code.s"
    path.write_text(".syntax unified\n.text\n.arm\n" + source + "\n")
    obj = tmp_path / "code.o"
    subprocess.run([ASSEMBLER, *flags, str(path), "-o", str(obj)],
                   check=True, capture_output=True, text=True)
    return obj


def check(path):
    return subprocess.run([sys.executable, str(CHECK), str(path)], capture_output=True, text=True)


# ARMv5TE code that looks like later code in places: the DSP instructions,
# long multiplies, user-mode loads and the old nop; a literal pool whose
# word is a ldrex encoding; Thumb-1 with its 32-bit bl; VFP in a function of
# the C library that uses it only on a core that has it.
CLEAN = """
f:
  qadd r0, r1, r2
  smlabb r0, r1, r2, r3
  smlal r0, r1, r2, r3
  ldrd r4, r5, [r0]
  ldrbt r0, [r1]
  pld [r0]
  clz r0, r1
  blx g
  mov r0, r0
  ldr r0, =0xe1910f9f
  bx lr
  .ltorg
.thumb
.thumb_func
g:
  adds r0, #1
  bl f
  nop
  bx lr
.arm
__sigsetjmp:
  .inst 0xecac8b10  @ vstmia ip!, {d8-d15}
  bx lr
"""


def test_armv5te_code_passes(tmp_path):
    result = check(assembled(tmp_path, CLEAN))
    assert result.returncode == 0, result.stderr
    assert "none newer than ARMv5TE" in result.stdout


COPROCESSOR = "coprocessor: floating point, SIMD or system"

# Each a function of its own with one instruction that an ARMv5TE core, or
# an ARMv8 core, does not run, and what the report must name.
FAULTS = {
    "exclusive load": (".inst 0xe1910f9f", "ldrex at 0x0 (newer than ARMv5TE)"),
    "barrier": (".inst 0xf57ff05b", "dmb at 0x0 (newer than ARMv5TE)"),
    "byte reverse": (".inst 0xe6bf0f31", "rev at 0x0 (newer than ARMv5TE)"),
    "zero extend": (".inst 0xe6ef0071", "uxtb at 0x0 (newer than ARMv5TE)"),
    "dual multiply": (".inst 0xe700f211", "smuad at 0x0 (newer than ARMv5TE)"),
    "move wide": (".inst 0xe3000001", "movw at 0x0 (newer than ARMv5TE)"),
    "divide": (".inst 0xe710f110", "sdiv at 0x0 (newer than ARMv5TE)"),
    "hint nop": (".inst 0xe320f000", "nop at 0x0 (newer than ARMv5TE)"),
    "swap": ("swp r0, r1, [r2]", "swp at 0x0 (swp, which ARMv8 cores lack)"),
    "VFP outside the C library": (".inst 0xee310b02", f"vadd.f64 at 0x0 ({COPROCESSOR})"),
    "NEON": (".inst 0xf2010802", f"vadd.i8 at 0x0 ({COPROCESSOR})"),
    "thread register read": (".inst 0xee1d0f70", f"mrc at 0x0 ({COPROCESSOR})"),
    "Thumb-2": (".thumb\n.inst.w 0xf8d10000", "ldr.w at 0x0 (Thumb-2)"),
}


@pytest.mark.parametrize("case", FAULTS)
def test_instruction_is_found(tmp_path, case):
    instruction, report = FAULTS[case]
    result = check(assembled(tmp_path, f"mine:\n{instruction}"))
    assert result.returncode == 1
    assert f"mine: {report}" in result.stderr
    assert result.stderr.count("\n") == 1


# Code of ARMv5TE alone, in an object that claims more.
@pytest.mark.parametrize("flags, source, attribute", [
    (["-march=armv6"], "mov r0, r1", "Tag_CPU_arch v6"),
    (["-march=armv7-a", "-mthumb"], ".thumb\nadds r0, #1", "Tag_THUMB_ISA_use Thumb-2"),
    (["-march=armv5te", "-mfpu=vfp"], "vadd.f64 d0, d1, d2", "Tag_FP_arch"),
])
def test_build_attributes_beyond_armv5te_are_found(tmp_path, flags, source, attribute):
    result = check(assembled(tmp_path, source, flags))
    assert result.returncode == 1
    assert attribute in result.stderr


def test_stripped_program_is_refused(tmp_path):
    obj = assembled(tmp_path, CLEAN)
    subprocess.run(["arm-linux-gnueabi-strip", str(obj)], check=True)
    result = check(obj)
    assert result.returncode == 2
    assert "is stripped" in result.stderr
