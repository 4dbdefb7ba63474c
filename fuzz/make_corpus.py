#!/usr/bin/env python3
"""Writes the seed corpus of the frame parser fuzz target into fuzz/corpus/.

Each seed is the header that frame_parser_fuzz.cpp reads (sink capacity
choice, starting error count choice, feed length codes) followed by the
stream of one of the parser's known cases. The headers vary so that the
seeds start from small and large sinks and from whole, bytewise and split
feeds.
"""
import pathlib
import sys

START = b"\xfd"
END = b"\xff"
PAYLOAD_MAX = 2048

# Sink capacity choices: low two bits pick the kind (see sink_capacity).
TINY_SINK = 0x00  # 1 byte: every piece drains byte by byte
SMALL_SINK = 0x3C  # 16 bytes: every line drains in pieces
PAYLOAD_SINK = 0x21  # 2048 bytes: a full payload just fits, its line does not
LARGE_SINK = 0x03  # 128 KiB, as the program's own output

WHOLE = []  # the whole stream in one feed
BYTEWISE = [1]


def seed(sink, errors, feeds, stream):
    return bytes([sink, errors, len(feeds)] + feeds) + stream


def frame(payload):
    return START + payload + END


FULL = b"p" * PAYLOAD_MAX

SEEDS = {
    "abc_frame": seed(LARGE_SINK, 0, WHOLE, frame(b"abc")),
    "abc_frame_split_in_two_feeds": seed(LARGE_SINK, 0, [3, 2], frame(b"abc")),
    "empty_frame": seed(TINY_SINK, 0, WHOLE, frame(b"")),
    "noise_and_stray_end_byte": seed(LARGE_SINK, 0, BYTEWISE, b"noise\x01" + END + b"x" + END),
    "noise_before_frame": seed(SMALL_SINK, 0, WHOLE, b"xy" + END + frame(b"abc") + b"tail"),
    "start_byte_inside_is_payload": seed(LARGE_SINK, 0, BYTEWISE, frame(b"a" + START + b"b")),
    "zero_byte_in_payload": seed(SMALL_SINK, 0, WHOLE, frame(b"a\x00b")),
    "zero_byte_first": seed(LARGE_SINK, 0, WHOLE, frame(b"\x00a")),
    "back_to_back_frames": seed(TINY_SINK, 0, BYTEWISE, frame(b"a") + frame(b"") + frame(b"bc")),
    "exactly_2048_bytes": seed(PAYLOAD_SINK, 0, WHOLE, frame(FULL)),
    "exactly_2048_bytes_bytewise": seed(SMALL_SINK, 0, BYTEWISE, frame(FULL)),
    "2049_bytes": seed(LARGE_SINK, 0, WHOLE, frame(FULL + b"x")),
    # Feeds of 2048, 1, 1 bytes: the byte too many comes in a feed of its own.
    "2049_bytes_cut_at_the_limit": seed(PAYLOAD_SINK, 0, [0x9F, 1, 1], frame(FULL + b"x")),
    "3000_bytes": seed(SMALL_SINK, 2, [100], frame(b"q" * 3000)),
    "cut_by_start_byte": seed(LARGE_SINK, 0, WHOLE, START + FULL + frame(b"ab")),
    "overlong_then_new_frame": seed(
        LARGE_SINK, 0, [0x90, 7], frame(FULL + b"r" * 900) + b"x" + END + frame(b"new")
    ),
    "second_overlong_counts_on": seed(
        SMALL_SINK, 1, WHOLE, frame(FULL + b"xy") + frame(b"q" * 3000)
    ),
    "open_frame_takes_next_start": seed(LARGE_SINK, 0, [3, 0, 3], START + b"ab" + frame(b"x")),
    # The frame storage keeps the last frame of a feed, not the longest.
    "shorter_frame_after_longer": seed(LARGE_SINK, 0, WHOLE, frame(b"abcdef") + frame(b"xy")),
    "open_frame_after_closed": seed(SMALL_SINK, 0, [9, 4], frame(b"abcdef") + START + b"xyz"),
}


def main():
    default = pathlib.Path(__file__).parent / "corpus"
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    target.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (target / name).write_bytes(data)


if __name__ == "__main__":
    main()
