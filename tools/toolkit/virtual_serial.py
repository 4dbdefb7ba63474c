"""A pseudo-terminal whose slave side is linked at the program's device path.

The path is linked only where nothing stands or where an earlier run left
its link. The owner mark PATH.owner tells a killed run's link from another
instance's live line and from an unrelated terminal that took a freed
number. A link without a mark is taken over only when its terminal is gone.
"""

import os
import re
import select
import stat
import tty

from . import owner
from .far_end import FarEnd

PTY_TARGET = re.compile(r"/dev/pts/\d+")
# The owner mark, then the line's terminal.
OWNER_MARK = re.compile(rf"{owner.FORM.pattern}@/dev/pts/\d+")
NAME = "vserial.py"


class LinkError(Exception):
    """The link could not be made; nothing at the path was changed."""


def what_stands_at(path):
    """Words for what is at `path`; None when nothing is."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(mode):
        return f"a symbolic link to {os.readlink(path)}"
    kinds = [(stat.S_ISREG, "a regular file"), (stat.S_ISDIR, "a directory"),
             (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket")]
    return next((words for test, words in kinds if test(mode)), "a file of unknown kind")


def pty_link_target(path):
    """The pty that the symlink `path` points at, or None."""
    try:
        target = os.readlink(path)
    except OSError:
        return None
    return target if PTY_TARGET.fullmatch(target) else None


def pty_is_gone(target):
    """A pty's node lives exactly as long as its master is held; any doubt
    counts as alive."""
    try:
        os.lstat(target)
    except FileNotFoundError:
        return True
    except OSError:
        pass
    return False


def owner_path(link_path):
    return f"{link_path}.owner"


def read_owner(link_path):
    """(mark, whether its process still runs), or None. LinkError when
    something that is no mark of this tool stands there."""
    path = owner_path(link_path)
    try:
        mark = os.readlink(path)
    except FileNotFoundError:
        return None
    except OSError:
        mark = None
    found = OWNER_MARK.fullmatch(mark or "")
    if found is None:
        raise LinkError(f"{path} is {what_stands_at(path)}, not a mark of this tool: "
                        "left as it is")
    return mark, owner.is_live(found)


def remove_if_still(path, target):
    try:
        if os.readlink(path) == target:
            os.unlink(path)
    except OSError:
        pass


class VirtualSerial(FarEnd):
    """A pty whose slave is reachable at `link_path`. Raises LinkError,
    with nothing changed, when something else stands at the path."""

    def __init__(self, link_path):
        super().__init__()
        self.link_path = link_path
        self.left_behind, self.old_mark = self._leftovers()
        self.target = None
        self.master, self.slave = os.openpty()
        try:
            # Raw from the start, so nothing the far end sees is translated
            # even before the program applies its own line settings.
            tty.setraw(self.slave)
            os.set_blocking(self.master, False)
            # Keeping the slave open ourselves means the master never sees a
            # hang-up (EIO) between runs of the program.
            self.target = os.ttyname(self.slave)
            self.mark = f"{owner.mark()}@{self.target}"
            self._link()
        except BaseException:
            if self.target is not None:
                remove_if_still(self.link_path, self.target)
            os.close(self.master)
            os.close(self.slave)
            raise

    def _leftovers(self):
        """The target of an earlier run's link and its owner mark, each
        None when there is none. LinkError for anything not to be taken
        over."""
        found = what_stands_at(self.link_path)
        owner = read_owner(self.link_path)
        # A live owner without its link lost it to someone: its mark goes.
        old_mark = owner[0] if owner is not None else None
        if found is None:
            return None, old_mark
        target = pty_link_target(self.link_path)
        if target is None:
            raise LinkError(f"{self.link_path} is {found}, not a link of this tool: "
                            "left as it is")
        if owner is not None and owner[1]:
            raise LinkError(f"{self.link_path} is the line of a running {NAME} "
                            f"(process {old_mark.partition(':')[0]}): left as it is")
        if owner is None and not pty_is_gone(target):
            raise LinkError(f"{self.link_path} is {found}, a terminal still in use "
                            f"(another {NAME}?): left as it is")
        return target, old_mark

    def _link(self):
        # Only the link is compared: the gone terminal's number may by now
        # be the one this line has just opened. symlink() never replaces, so
        # whatever appeared meanwhile is kept and refused.
        if self.left_behind is not None:
            remove_if_still(self.link_path, self.left_behind)
        try:
            os.symlink(self.target, self.link_path)
        except FileExistsError:
            raise LinkError(f"{self.link_path} appeared while linking: left as it is") from None
        except OSError as error:
            raise LinkError(f"cannot link {self.link_path}: {error.strerror}") from None
        self._mark_owner()

    def _mark_owner(self):
        """A symlink is made whole or not at all: a killed run never
        leaves half a mark."""
        path = owner_path(self.link_path)
        if self.old_mark is not None:
            remove_if_still(path, self.old_mark)
        try:
            os.symlink(self.mark, path)
        except OSError as error:
            os.unlink(self.link_path)
            raise LinkError(f"cannot mark {path}: {error.strerror}") from None

    def pump(self, timeout, limit=65536):
        """Collects at most `limit` bytes within `timeout` seconds."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.master, limit)
        except BlockingIOError:
            return b""
        self.received += data
        return data

    def close(self):
        """Removes the link and the mark only while they are still ours."""
        remove_if_still(self.link_path, self.target)
        remove_if_still(owner_path(self.link_path), self.mark)
        os.close(self.master)
        os.close(self.slave)
