"""tools/arm64_isa.py, the check that the 64-bit board program runs on
every ARM core from ARMv8.0-A on: small objects assembled here, each with
one thing in it that the check must find, or must let pass."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "arm64_isa.py"
ASSEMBLER = "aarch64-linux-gnu-as"

pytestmark = pytest.mark.skipif(
    shutil.which(ASSEMBLER) is None,
    reason=f"{ASSEMBLER} (Debian package binutils-aarch64-linux-gnu) missing")


def assembled(tmp_path, source):
    """An object file of `source`, every extension the assembler knows
    allowed, so that the check alone must find what is beyond ARMv8.0-A."""
    path = tmp_path / "code.s"
    path.write_text(".text\n" + source + "\n")
    obj = tmp_path / "code.o"
    subprocess.run([ASSEMBLER, "-march=armv8.5-a+sve+memtag+crypto+crc+fp16+dotprod+rng",
                    str(path), "-o", str(obj)], check=True, capture_output=True, text=True)
    return obj


def check(path):
    return subprocess.run([sys.executable, str(CHECK), str(path)], capture_output=True, text=True)


# ARMv8.0-A code that looks like later code in places: exclusive loads and
# stores, the vector forms of cnt and smax, conversions to half precision,
# the hints of pointer authentication and branch targets, the readable
# system registers, a literal pool whose word is an LSE encoding; and the
# later instructions in the functions of the C library and libgcc that run
# them only on a core that has them.
CLEAN = """
f:
  bti c
  paciasp
  ldaxr w0, [x1]
  stlxr w2, w0, [x1]
  cnt v0.8b, v0.8b
  smax v0.4s, v1.4s, v2.4s
  fcvt h0, s1
  fcvtn v0.4h, v1.4s
  mrs x0, tpidr_el0
  mrs x0, id_aa64isar0_el1
  mrs x0, dczid_el0
  dc zva, x0
  bfi w0, w1, #3, #4
  ldr w0, lit
  autiasp
  ret
lit:
  .word 0x88a07c41
__aarch64_cas4_acq_rel:
  casal w0, w1, [x2]
  ret
__memcpy_a64fx:
  whilelo p0.b, x0, x1
  ld1b z0.b, p0/z, [x1]
  ret
__libc_malloc:
  irg x0, x0
  ret
_int_realloc.part.0:
  ldg x0, [x0]
  ret
_Unwind_GetGR:
  cntd x0
  ret
"""


def test_armv8_0_code_passes(tmp_path):
    result = check(assembled(tmp_path, CLEAN))
    assert result.returncode == 0, result.stderr
    assert "none beyond ARMv8.0-A" in result.stdout


LSE = "LSE atomics (ARMv8.1)"
SVE = "SVE or SME"
TAGGING = "memory tagging (ARMv8.5)"

# Each a function of its own with one instruction that an ARMv8.0-A core
# does not run, and what the report must name.
FAULTS = {
    "compare and swap": ("casal w0, w1, [x2]", f"casal at 0x0 ({LSE})"),
    "atomic add": ("ldaddal w0, w1, [x2]", f"ldaddal at 0x0 ({LSE})"),
    "atomic store add": ("staddl w0, [x2]", f"staddl at 0x0 ({LSE})"),
    "swap": ("swpb w0, w1, [x2]", f"swpb at 0x0 ({LSE})"),
    "CRC32": ("crc32cx w0, w1, x2", "crc32cx at 0x0 (CRC32 (optional in ARMv8.0))"),
    "AES": ("aese v0.16b, v1.16b", "aese at 0x0 (cryptography (optional))"),
    "dot product": ("sdot v0.4s, v1.16b, v2.16b",
                    "sdot at 0x0 (dot product or matrix multiply (ARMv8.2 on))"),
    "half-precision add": ("fadd h0, h1, h2", "fadd at 0x0 (half-precision arithmetic (ARMv8.2))"),
    "authenticated return": ("retaa", "retaa at 0x0 (pointer authentication (ARMv8.3))"),
    "RCpc load": ("ldapr w0, [x1]", "ldapr at 0x0 (ARMv8.3 to ARMv8.7)"),
    "memory tag": ("irg x0, x1", f"irg at 0x0 ({TAGGING})"),
    "tag cache clean": ("dc gva, x0", f"dc at 0x0 ({TAGGING})"),
    "SVE register": ("ld1b z0.b, p0/z, [x1]", f"ld1b at 0x0 ({SVE})"),
    "SVE vector length": ("cntd x0", f"cntd at 0x0 ({SVE})"),
    "random number register": ("mrs x0, rndr", "mrs at 0x0 (system register rndr)"),
}


@pytest.mark.parametrize("case", FAULTS)
def test_instruction_is_found(tmp_path, case):
    instruction, report = FAULTS[case]
    result = check(assembled(tmp_path, f"mine:\n{instruction}"))
    assert result.returncode == 1, result.stdout
    assert f"mine: {report}" in result.stderr
    assert result.stderr.count("\n") == 1


def test_a_function_is_let_off_only_the_part_it_guards(tmp_path):
    result = check(assembled(tmp_path, "__aarch64_cas4_acq:\nwhilelo p0.b, x0, x1"))
    assert result.returncode == 1
    assert f"__aarch64_cas4_acq: whilelo at 0x0 ({SVE})" in result.stderr


def test_stripped_program_is_refused(tmp_path):
    obj = assembled(tmp_path, CLEAN)
    subprocess.run(["aarch64-linux-gnu-strip", str(obj)], check=True)
    result = check(obj)
    assert result.returncode == 2
    assert "is stripped" in result.stderr


def test_a_32_bit_program_is_refused(tmp_path):
    if shutil.which("arm-linux-gnueabi-as") is None:
        pytest.skip("arm-linux-gnueabi-as (Debian package binutils-arm-linux-gnueabi) missing")
    source = tmp_path / "code.s"
    source.write_text(".text\nf:\nbx lr\n")
    obj = tmp_path / "code.o"
    subprocess.run(["arm-linux-gnueabi-as", str(source), "-o", str(obj)], check=True)
    result = check(obj)
    assert result.returncode == 2
    assert "is not a 64-bit ARM program" in result.stderr
