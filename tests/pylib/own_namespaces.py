"""A test run of its own on a shared machine: a network namespace with only
loopback up and a pseudo-terminal file system of its own, so that other
jobs cannot take a picked port or the number of a terminal just closed.

Another user than root makes them inside a user namespace, keeping their
ids, so the programs under test get no extra privilege. Where the system
allows no namespace, `enter` says why and the tests retry on a new port."""

import ctypes
import fcntl
import os
import socket
import struct

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
IFREQ = "16sH22x"

_libc = ctypes.CDLL(None, use_errno=True)
_entered = None


class Entered:
    """What `enter` achieved: `network` and `terminals` are None when made,
    else the reason why not."""

    def __init__(self, network, terminals):
        self.network = network
        self.terminals = terminals

    def __str__(self):
        network = "own network" if self.network is None else f"shared network ({self.network})"
        terminals = ("own terminals" if self.terminals is None
                     else f"shared terminals ({self.terminals})")
        return f"{network}, {terminals}"


def _call(name, *args):
    if getattr(_libc, name)(*args) != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"{name}: {os.strerror(number)}")


def _write(path, text):
    with open(path, "w") as file:
        file.write(text)


def _own_user():
    """A user namespace where this process keeps its ids and has the
    privilege to make the others."""
    uid, gid = os.geteuid(), os.getegid()
    _call("unshare", CLONE_NEWUSER)
    _write("/proc/self/setgroups", "deny")
    _write("/proc/self/uid_map", f"{uid} {uid} 1")
    _write("/proc/self/gid_map", f"{gid} {gid} 1")


def loopback_up():
    """OSError without the privilege."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack(IFREQ, b"lo", 0)
        flags = struct.unpack(IFREQ, fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def _own_terminals():
    """OSError, the terminals left as they were, when the terminals
    opened then do not come from the new instance."""
    # Private first, so that the mounts below stay in this namespace.
    _call("mount", b"none", b"/", None, MS_REC | MS_PRIVATE, None)
    _call("mount", b"devpts", b"/dev/pts", b"devpts", 0, b"newinstance,ptmxmode=0666,mode=0620")
    if _ptys_from("/dev/pts"):
        return
    # /dev/ptmx is no node that follows the devpts mounted beside it (an
    # older kernel, or a link elsewhere): the instance's own then.
    try:
        _call("mount", b"/dev/pts/ptmx", b"/dev/ptmx", None, MS_BIND, None)
    except OSError:
        _call("umount", b"/dev/pts")
        raise
    if not _ptys_from("/dev/pts"):
        _call("umount", b"/dev/ptmx")
        _call("umount", b"/dev/pts")
        raise OSError("new terminals do not come from the instance of the test run's own")


def _ptys_from(directory):
    """Whether a terminal opened now is one of the devpts at `directory`."""
    master, slave = os.openpty()
    try:
        return os.fstat(slave).st_dev == os.stat(directory).st_dev
    finally:
        os.close(master)
        os.close(slave)


def _unshare_with_privilege(flags):
    """Root does without a user namespace even where it lacks the
    privilege: in one it could no longer become another user."""
    if os.geteuid() != 0:
        _own_user()
    _call("unshare", flags)


def enter():
    """An Entered saying which namespaces it got and why not the others.
    Call it first, while the process has a single thread (the kernel
    refuses a user namespace otherwise); later calls return the first
    answer. OSError when loopback does not come up in the new network."""
    global _entered
    if _entered is not None:
        return _entered
    try:
        _unshare_with_privilege(CLONE_NEWNET | CLONE_NEWNS)
    except OSError as error:
        _entered = Entered(str(error), str(error))
        return _entered
    loopback_up()
    terminals = None
    try:
        _own_terminals()
    except OSError as error:
        terminals = str(error)
    _entered = Entered(None, terminals)
    return _entered
