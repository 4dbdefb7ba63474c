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
SMALL_SINK = 0x00  # 16 bytes: every line drains in pieces
PAYLOAD_SINK = 0x21  # 2048 bytes: a full payload just fits, its line does not
LARGE_SINK = 0x03  # 64 KiB, as the program's own output

WHOLE = []  # the whole stream in one feed
BYTEWISE = [1]


def header(sink, errors, feeds):
    return bytes([sink, errors, len(feeds)] + feeds)


FULL = b"p" * PAYLOAD_MAX

SEEDS = {
    "abc_frame": header(LARGE_SINK, 0, WHOLE) + START + b"abc" + END,
    "abc_frame_split_in_two_feeds": header(LARGE_SINK, 0, [3, 2]) + START + b"abc" + END,
    "empty_frame": header(SMALL_SINK, 0, WHOLE) + START + END,
    "noise_and_stray_end_byte": header(LARGE_SINK, 0, BYTEWISE) + b"noise\x01" + END + b"x" + END,
    "noise_before_frame": header(SMALL_SINK, 0, WHOLE) + b"xy" + END + START + b"abc" + END + b"tail",
    "start_byte_inside_is_payload": header(LARGE_SINK, 0, BYTEWISE) + START + b"a" + START + b"b" + END,
    "zero_byte_in_payload": header(SMALL_SINK, 0, WHOLE) + START + b"a\x00b" + END,
    "zero_byte_first": header(LARGE_SINK, 0, WHOLE) + START + b"\x00a" + END,
    "back_to_back_frames": header(SMALL_SINK, 0, BYTEWISE) + START + b"a" + END + START + END + START + b"bc" + END,
    "exactly_2048_bytes": header(PAYLOAD_SINK, 0, WHOLE) + START + FULL + END,
    "exactly_2048_bytes_bytewise": header(SMALL_SINK, 0, BYTEWISE) + START + FULL + END,
    "2049_bytes": header(LARGE_SINK, 0, WHOLE) + START + FULL + b"x" + END,
    "2049_bytes_cut_at_the_limit": header(PAYLOAD_SINK, 0, [0x9f, 1, 1]) + START + FULL + b"x" + END,
    "3000_bytes": header(SMALL_SINK, 2, [100]) + START + b"q" * 3000 + END,
    "cut_by_start_byte": header(LARGE_SINK, 0, WHOLE) + START + FULL + START + b"ab" + END,
    "overlong_then_new_frame": header(LARGE_SINK, 0, [0x90, 7])
    + START + FULL + b"r" * 900 + END + b"x" + END + START + b"new" + END,
    "second_overlong_counts_on": header(SMALL_SINK, 1, WHOLE)
    + START + FULL + b"xy" + END + START + b"q" * 3000 + END,
    "open_frame_takes_next_start": header(LARGE_SINK, 0, [3, 0, 3]) + START + b"ab" + START + b"x" + END,
}


def main():
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus"
    target.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (target / name).write_bytes(data)


if __name__ == "__main__":
    main()
