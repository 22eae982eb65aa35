#!/usr/bin/python3
"""A stand-in for ffmpeg's segmenting runs in tests.

It reads the arguments the segmenter builds (the output pattern last, -segment_start_number, -t)
and makes segments the way ffmpeg's verbose segment muxer reports them: for segment n it prints
"Opening '<file>' for writing", writes part of the file, waits until segment n is allowed, writes
the rest and prints "segment:'<file>' count:<n> ended" on standard error.

Environment:
  FAKE_FFMPEG_SEGMENTS  segments in the media (default 1000); the run exits 0 after the last;
                        a run that starts past them reports its first segment ended, empty
  FAKE_FFMPEG_CONTROL   a file holding the first segment number NOT allowed yet, optionally
                        followed by a lower one for runs with -t (the first segments' runs);
                        without it every segment is allowed at once
  FAKE_FFMPEG_LOG       a file to which every run appends its arguments, one line per run
  FAKE_FFMPEG_TERM_MARKER  asked to end (SIGTERM), the run finishes the segment it writes, as
                        ffmpeg does, and then creates this file
  FAKE_FFMPEG_IGNORE_TERM  when set, the run ignores SIGTERM (an ffmpeg stuck in a read or a
                        flush): only SIGKILL ends it
"""

import math
import os
import signal
import sys
import time

terminated = False


def note_termination(signum, frame):
    global terminated
    terminated = True


def value_after(args, flag):
    if flag in args:
        index = args.index(flag)
        if index + 1 < len(args):
            return args[index + 1]
    return None


def allowed_limit(control, limited_run):
    if not control:
        return sys.maxsize
    try:
        with open(control) as handle:
            limits = [int(word) for word in handle.read().split()] or [0]
    except (OSError, ValueError):
        return 0
    return min(limits) if limited_run else limits[0]


def main():
    args = sys.argv[1:]
    # Before the run is logged: a test that saw the log line may stop the run at once.
    marker = os.environ.get("FAKE_FFMPEG_TERM_MARKER")
    if os.environ.get("FAKE_FFMPEG_IGNORE_TERM"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif marker:
        signal.signal(signal.SIGTERM, note_termination)
    log = os.environ.get("FAKE_FFMPEG_LOG")
    if log:
        with open(log, "a") as handle:
            handle.write(" ".join(args) + "\n")

    pattern = args[-1]
    cut = pattern.rfind("%d")
    folder_part, suffix = pattern[:cut].replace("%%", "%"), pattern[cut + 2:]
    first = int(value_after(args, "-segment_start_number") or "0")
    last = int(os.environ.get("FAKE_FFMPEG_SEGMENTS", "1000"))
    duration = value_after(args, "-t")
    if duration is not None:
        last = min(last, first + math.ceil(float(duration) / 5.0))
    control = os.environ.get("FAKE_FFMPEG_CONTROL")

    err = sys.stderr
    if first >= last and duration is None:
        # Started past the end of the data, ffmpeg still opens its first segment and reports it
        # ended, empty.
        path = folder_part + str(first) + suffix
        open(path, "wb").close()
        err.write("[segment @ 0x55d0c0ffee00] segment:'%s' count:0 ended\n" % path)
        err.flush()
        return 0
    for number in range(first, last):
        path = folder_part + str(number) + suffix
        err.write("[segment @ 0x55d0c0ffee00] Opening '%s' for writing\n" % path)
        err.flush()
        with open(path, "wb") as handle:
            handle.write(b"first half of segment %d\n" % number)
            handle.flush()
            while number >= allowed_limit(control, duration is not None) and not terminated:
                time.sleep(0.01)
            handle.write(b"second half\n")
        err.write("[segment @ 0x55d0c0ffee00] segment:'%s' count:%d ended\n" % (path, number))
        err.flush()
        if terminated:
            open(marker, "w").close()
            return 255
    return 0


if __name__ == "__main__":
    sys.exit(main())
