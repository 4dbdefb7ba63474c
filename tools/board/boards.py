"""The emulated boards, one record each. Adding a board is adding a record.

Every board has the same qemu character devices `line` (its /dev/ttyAMA0),
`console`, `control` and `kernel`, and the user-mode network `net0`. A
record's `qemu_args` wire them to the board's devices, and its `lines` name
those devices as the board's init finds them.
"""

import os
import shlex
from dataclasses import dataclass, replace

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
    dtb: str  # the device tree, relative to the package's usr/lib/linux-image-*/;
    # "": the machine's own (qemu's virt makes one)
    dtb_edits: tuple  # fdtput argument lists, DTB standing for the device tree
    modules: tuple  # the kernel modules to load, in that order (with what they need)
    package_arch: str  # the Debian architecture of the package installed
    base_packages: tuple  # Debian packages of the user land, unpacked into the root first
    # A path, or "usb:PORT", the serial adapter on that hub port: ttyUSB
    # numbers follow the order in which the adapters were found.
    lines: tuple
    # An arm64 kernel shows no system call for a stopped task.
    stopped_call_hidden: bool = False
    # The kernel package's suite, when it is not the release's own.
    kernel_suite: str = ""
    # dpkg's own architecture, when it is not the package's.
    system_arch: str = ""
    # (ARCH, title) of each further package: the board NAME:ARCH.
    other_packages: tuple = ()

    @property
    def user_land_arch(self):
        return self.system_arch or self.package_arch

    @property
    def suite_source(self):
        """The file of apt's sources that the image builder makes for
        kernel_suite."""
        return f"setpoint-board-{self.kernel_suite}.sources" if self.kernel_suite else ""

    @property
    def image_dir(self):
        return os.path.join(IMAGES, self.name)

    def lines_text(self):
        return "".join(f"{key}={value}\n" for key, value in self.lines)


def with_package(record, arch, title):
    """Board `record` with the package of `arch` installed: the board
    NAME:ARCH."""
    return replace(record, name=f"{record.name}:{arch}", title=title, package_arch=arch,
                   other_packages=())


# The PL011 is the serial line, the mini UART the kernel's log; the rest
# hangs on fixed hub ports, by which the board's init tells them apart.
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

# The BCM2835's timer fires when its counter equals a compare value set a
# few microseconds ahead. With the counter on this machine's clock, a busy
# host lets the counter pass the compare value, and the next interrupt
# comes 71 minutes on: every sleep on the board hangs. Counting time by
# instructions keeps the two a few nanoseconds apart. sleep=on would slow
# the board's clock to a third.
PI_ZERO_CLOCK = ("-icount", "shift=0,sleep=off")

RECORDS = {record.name: record for board in (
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
    BoardRecord(
        name="virt16k",
        title="qemu's virt (-cpu max) with Debian's 16K-page arm64 kernel, as on the"
              " Raspberry Pi 5, under Debian arm64 with the armhf package",
        qemu="qemu-system-aarch64",
        # The 16K granule needs -cpu max. Its pointer authentication uses
        # qemu's quick algorithm; the board sees the same instructions.
        qemu_args=("-M", "virt", "-cpu", "max,pauth-impdef=on", "-smp", "2", "-m", "512M",
                   # The kernel has the PL011 and virtio over PCI built in:
                   # hvc0, hvc1, hvc2 in this order.
                   "-serial", "chardev:line",
                   "-device", "virtio-serial-pci",
                   "-device", "virtconsole,chardev=kernel",
                   "-device", "virtconsole,chardev=console",
                   "-device", "virtconsole,chardev=control",
                   # No boot ROM: Debian's qemu has no efi-virtio.rom.
                   "-device", "virtio-net-pci,netdev=net0,romfile="),
        command_line="console=hvc0 loglevel=6 panic=1",
        kernel_arch="arm64",
        kernel_package="linux-image-arm64-16k",
        kernel_suite="bookworm-backports",
        dtb="",
        dtb_edits=(),
        modules=("virtio_net",),
        # Debian's armhf programs are linked for 4K pages and fail to exec
        # here, so the user land is arm64 with armhf added, as on a Pi 5.
        package_arch="armhf",
        system_arch="arm64",
        base_packages=("busybox-static",),
        lines=(("console", "/dev/hvc1"), ("control", "/dev/hvc2"), ("network", "eth0")),
        stopped_call_hidden=True,
        other_packages=(("arm64", "the virt16k board with the arm64 package"),),
    ),
) for record in (board, *(with_package(board, *other) for other in board.other_packages))}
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
               "kernel_package": record.kernel_package, "kernel_suite": record.kernel_suite,
               "suite_source": record.suite_source, "dtb": record.dtb,
               "package_arch": record.package_arch, "system_arch": record.user_land_arch,
               "board_lines": record.lines_text(),
               "out": os.path.relpath(record.image_dir, ROOT)}
    arrays = {"base_packages": record.base_packages, "wanted_modules": record.modules,
              "dtb_edits": edits}
    out = [f"{key}={shlex.quote(value)}" for key, value in scalars.items()]
    out += [f"{key}=({' '.join(shlex.quote(item) for item in items)})"
            for key, items in arrays.items()]
    return "\n".join(out)
