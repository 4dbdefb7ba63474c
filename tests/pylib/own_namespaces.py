"""A test run of its own on a shared machine: moves the test process, and
everything it starts from then on, into a network namespace of its own
with only loopback up, and into a mount namespace with an instance of the
pseudo-terminal file system of its own. Other jobs on the machine then
cannot take a port the tests picked, answer on it, or get the number of a
terminal the tests just closed, and the tests cannot disturb them either.

As root the namespaces are made directly. Another user makes them inside
a user namespace of their own, keeping their user and group ids there, so
the programs under test run as that user with no extra privilege.

Where the system allows no namespace (a root without the privilege, in a
container say, or a kernel that forbids user namespaces), nothing changes
and `enter` says why: the tests then retry on a new port where another job
may take one."""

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
    """Brings up loopback in this process's network namespace; raises
    OSError without the privilege there."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack(IFREQ, b"lo", 0)
        flags = struct.unpack(IFREQ, fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def _own_terminals():
    """Mounts a devpts instance of its own at /dev/pts; raises OSError,
    with the terminals left as they were, when the terminals opened then
    do not come from it."""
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
    """Unshares `flags`: as root directly, as another user inside a user
    namespace of this process's own. Root does without one even where it
    lacks the privilege: in it, root could no longer become any other user
    (the tests that run a command as the user nobody)."""
    if os.geteuid() != 0:
        _own_user()
    _call("unshare", flags)


def enter():
    """Moves this process into namespaces of its own (see the module's
    comment); returns an Entered saying which it got and why not the
    others. Call it first while the process runs a single thread (the
    kernel refuses a user namespace otherwise); later calls return the
    first answer. A failure to bring up loopback in the new network, which
    would leave the tests with no network at all, raises OSError."""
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
