#pragma once

namespace mv::test {

// Stand-ins for a screen capture's ffmpeg that ends by itself, with the error line it ends on. Like
// ffmpeg run with "-loglevel level+verbose", they tag each line with its level.

// Ends at once, as x11grab does when asked for more than the screen holds.
inline constexpr const char* kCaptureFailsAtStart =
    "#!/bin/sh\n"
    "echo '[warning] Passing a number to -vsync is deprecated, use a string argument as described in the "
    "manual.' >&2\n"
    "echo '[x11grab @ 0x1] [error] Capture area 1920x1080 at position 0.0 outside the screen size 640x480' "
    ">&2\n"
    "echo '[error] :0+0,0: Invalid argument' >&2\n"
    "exit 1\n";
inline constexpr const char* kCaptureFailsAtStartLine = ":0+0,0: Invalid argument";

// Writes segments 0 and 1 beside its last argument (the playlist), reports them, and ends on an
// error line followed by a warning and a progress line (which are no errors).
inline constexpr const char* kCaptureFailsAfterTwoSegments =
    "#!/bin/sh\n"
    "for last; do :; done\n"
    "dir=$(dirname \"$last\")\n"
    "for n in 0 1; do\n"
    "  printf 'segment %s\\n' \"$n\" > \"$dir/$n.ts\"\n"
    "  echo \"[segment @ 0x1] [verbose] segment:'$dir/$n.ts' count:$n ended\" >&2\n"
    "done\n"
    "echo '[error] :0+0,0: Generic error in an external library' >&2\n"
    "echo '[aac @ 0x1] [warning] Queue input is backward in time' >&2\n"
    "printf '[info] frame=   60 fps= 30 q=29.0 size=N/A time=00:00:02.00 speed=1x\\r' >&2\n"
    "exit 1\n";
inline constexpr const char* kCaptureFailsAfterTwoSegmentsLine =
    ":0+0,0: Generic error in an external library";

// Warns of a deprecated option, then is killed (as by the system running out of memory): no error
// line says why, the signal does.
inline constexpr const char* kCaptureKilledAfterAWarning =
    "#!/bin/sh\n"
    "echo '[warning] Passing a number to -vsync is deprecated, use a string argument as described in the "
    "manual.' >&2\n"
    "kill -KILL $$\n";
inline constexpr const char* kCaptureKilledAfterAWarningReason = "ffmpeg was ended by signal 9 (SIGKILL)";

} // namespace mv::test
