"""A command's output and error output on one pipe, read as it comes; each
wait is limited only to stop a hang."""

import os
import select
import time


def read_until(process, text, limit, output=b""):
    """All read, `output` first; `text` None reads to the end. Fails
    naming `text` after `limit` seconds or when the output ends first."""
    deadline = time.monotonic() + limit
    while text is None or text not in output:
        assert time.monotonic() < deadline, f"no {text!r} within {limit:.0f} s: {output[-600:]!r}"
        if select.select([process.stdout], [], [], 1)[0]:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk and text is None:
                return output
            assert chunk, f"the output ended before {text!r}: {output[-1500:]!r}"
            output += chunk
    return output


def finish(process, limit, output=b""):
    """The exit status of `process` and its whole output, once it ends."""
    output = read_until(process, None, limit, output)
    return process.wait(limit), output
