"""The emulated boards, one record each: everything that makes a board.
The board kit's entry (__main__.py) resolves a name to its record once and
hands the record on to the image builder and the board library.

Adding a board is adding one record to RECORDS.

Every board has the same four lines, whatever its hardware: `line` (the
board's /dev/ttyAMA0, a PL011), `console`, `control` and `kernel`, which
are qemu character devices of those ids, and the network `net0`, qemu's
user-mode network. A record's `qemu_args` wire them to the board's
devices, and its `lines` name the devices as the board's init finds them;
the library adds the boot files, the command line, the character devices
and the network itself.
"""

import os
import shlex
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGES = os.path.join(ROOT, "build", "board-image")


class BoardError(Exception):
    """A fault of the board or its set-up, told in one line."""


@dataclass(frozen=True)
class BoardRecord:
    name: str
    title: str  # one line for a person choosing a board
    qemu: str  # the qemu program
    qemu_args: tuple  # machine, processor, memory and the lines' wiring
    command_line: str  # the kernel's command line
    kernel_arch: str  # the Debian architecture of the kernel package
    kernel_package: str  # the meta-package that names the kernel package
    dtb: str  # the device tree, relative to the package's usr/lib/linux-image-*/
    dtb_edits: tuple  # fdtput argument lists, DTB standing for the device tree
    modules: tuple  # the kernel modules to load, in that order (with what they need)
    package_arch: str  # the Debian architecture of the user land and of the package installed
    base_packages: tuple  # Debian packages unpacked into the root before the package
    # The devices of the console, the control shell and the network as the
    # board's init finds them (/etc/board-lines): a path, or "usb:PORT", the
    # serial adapter on that hub port, whose ttyUSB number follows the order
    # in which the adapters were found.
    lines: tuple
    # A 64-bit kernel shows no system call for a stopped 32-bit task
    # (/proc/PID/syscall reads -1), only where it stopped.
    stopped_call_hidden: bool = False

    @property
    def image_dir(self):
        return os.path.join(IMAGES, self.name)

    def lines_text(self):
        return "".join(f"{key}={value}\n" for key, value in self.lines)


# A Raspberry Pi board's lines: the PL011 is the serial line and the mini
# UART the kernel's log line; the console, the control shell and the network
# are USB devices behind a hub on the USB controller (two FTDI serial
# adapters and a CDC Ethernet adapter). The ports are fixed: the board's
# init tells the two serial adapters apart by the hub port they hang on.
RASPI_LINES = (
    "-serial", "chardev:line", "-serial", "chardev:kernel",
    "-device", "usb-hub,bus=usb-bus.0,port=1",
    "-device", "usb-serial,chardev=console,bus=usb-bus.0,port=1.1",
    "-device", "usb-serial,chardev=control,bus=usb-bus.0,port=1.2",
    "-device", "usb-net,netdev=net0,bus=usb-bus.0,port=1.3",
)
# qemu has no model of the BCM283x power block, whose probe would end in an
# external abort.
RASPI_DEVICES = (("console", "usb:1-1.1"), ("control", "usb:1-1.2"), ("network", "usb0"))
RASPI_COMMAND_LINE = ("console=ttyS1,115200 loglevel=6 panic=1"
                      " initcall_blacklist=bcm2835_power_driver_init")

# The BCM2835's timer raises its interrupt when its counter equals a compare
# value, which the kernel sets a few microseconds ahead of the counter it
# has just read. In qemu the counter follows this machine's clock, so when
# qemu is held up between the two (this machine being busy), the compare
# value is already behind and the next interrupt comes after the counter
# has wrapped, 71 minutes on: every sleep on the board hangs. Counting the
# board's time by its instructions (1 ns each) makes the two accesses a few
# nanoseconds apart, however busy this machine is. The board's USB devices
# keep its processor running, so its time keeps close to this machine's
# without qemu's sleeping when the board idles (sleep=on would slow the
# board's clock to a third and less). The Pi 3 counts time with the ARM
# generic timer, which has no such race.
PI_ZERO_CLOCK = ("-icount", "shift=0,sleep=off")

RECORDS = {record.name: record for record in (
    BoardRecord(
        name="vexpress",
        title="qemu's vexpress-a9 (Cortex-A9), Debian armhf: the default",
        qemu="qemu-system-arm",
        # Four PL011 UARTs, one for each line, and a LAN9118 Ethernet.
        qemu_args=("-M", "vexpress-a9", "-m", "256M",
                   "-audiodev", "none,id=snd0", "-global", "pl041.audiodev=snd0",
                   "-serial", "chardev:line", "-serial", "chardev:console",
                   "-serial", "chardev:control", "-serial", "chardev:kernel",
                   "-net", "nic,model=lan9118,netdev=net0"),
        command_line="console=ttyAMA3 loglevel=6 panic=1",
        kernel_arch="armhf",
        kernel_package="linux-image-armmp",
        dtb="vexpress-v2p-ca9.dtb",
        dtb_edits=(),
        modules=("smsc911x",),
        package_arch="armhf",
        base_packages=("busybox-static", "libc6"),
        # The first PL011 is the serial line, the last the kernel's log line.
        lines=(("console", "/dev/ttyAMA1"), ("control", "/dev/ttyAMA2"), ("network", "eth0")),
    ),
    BoardRecord(
        name="pi0",
        title="qemu's raspi0 (Raspberry Pi Zero, ARM1176), Debian armel",
        qemu="qemu-system-arm",
        qemu_args=("-M", "raspi0", *PI_ZERO_CLOCK, *RASPI_LINES),
        command_line=RASPI_COMMAND_LINE,
        kernel_arch="armel",
        kernel_package="linux-image-rpi",
        dtb="bcm2835-rpi-zero.dtb",
        # The Pi Zero's tree disables the mini UART, the kernel's log line,
        # and leaves the USB controller a device.
        dtb_edits=(("-t", "s", "DTB", "/soc/serial@7e215040", "status", "okay"),
                   ("-t", "s", "DTB", "/soc/usb@7e980000", "dr_mode", "host")),
        modules=("ftdi_sio", "cdc_ether"),
        package_arch="armel",
        base_packages=("busybox-static",),
        lines=RASPI_DEVICES,
    ),
    BoardRecord(
        name="pi3",
        title="qemu's raspi3b (Raspberry Pi 3, 4 x Cortex-A53), Debian's arm64 kernel"
              " under Debian armhf",
        qemu="qemu-system-aarch64",
        # Always 4 cores and 1 GiB.
        qemu_args=("-M", "raspi3b", *RASPI_LINES),
        command_line=RASPI_COMMAND_LINE,
        kernel_arch="arm64",
        kernel_package="linux-image-arm64",
        dtb="broadcom/bcm2837-rpi-3-b.dtb",
        # The Pi 3's tree hangs the Bluetooth chip on the PL011, whose serdev
        # bus would then take the UART: off, as dtoverlay=disable-bt does.
        dtb_edits=(("-r", "DTB", "/soc/serial@7e201000/bluetooth"),),
        # USB is modular on arm64. Without the generic PHY the USB
        # controller waits for the 10 s deferred-probe timeout.
        modules=("phy-generic", "dwc2", "ftdi_sio", "cdc_ether"),
        package_arch="armhf",
        base_packages=("busybox-static",),
        lines=RASPI_DEVICES,
        stopped_call_hidden=True,
    ),
)}
NAMES = tuple(RECORDS)
DEFAULT = "vexpress"


def names_text():
    return ", ".join(NAMES[:-1]) + f" or {NAMES[-1]}"


def record_of(name):
    """The record of board `name`; BoardError naming the known boards."""
    try:
        return RECORDS[name]
    except KeyError:
        raise BoardError(f"unknown board {name!r} (known: {', '.join(NAMES)})") from None


def shell_assignments(record):
    """The record as bash assignments for the image builder, arrays for
    the lists."""
    edits = [" ".join(edit) for edit in record.dtb_edits]
    scalars = {"board": record.name, "kernel_arch": record.kernel_arch,
               "kernel_package": record.kernel_package, "dtb": record.dtb,
               "package_arch": record.package_arch, "board_lines": record.lines_text(),
               "out": os.path.relpath(record.image_dir, ROOT)}
    arrays = {"base_packages": record.base_packages, "wanted_modules": record.modules,
              "dtb_edits": edits}
    out = [f"{key}={shlex.quote(value)}" for key, value in scalars.items()]
    out += [f"{key}=({' '.join(shlex.quote(item) for item in items)})"
            for key, items in arrays.items()]
    return "\n".join(out)
