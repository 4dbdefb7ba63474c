"""The output of a command that a test started with its output (and error
output) on one pipe: read as it comes, up to an awaited text or its end,
each wait limited only to stop a hang."""

import os
import select
import time


def read_until(process, text, limit, output=b""):
    """Reads `process`'s output until `text` (bytes) has come, or with
    `text` None until the output ends; returns all read, `output` first.
    Fails naming what was awaited when `limit` seconds pass first, or the
    output ends before `text`."""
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
