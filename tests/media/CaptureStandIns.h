#pragma once

namespace mv::test {

// Stand-ins for a screen capture's ffmpeg that ends by itself, with the error line it ends on.

// Ends at once, as x11grab does when asked for more than the screen holds.
inline constexpr const char* kCaptureFailsAtStart =
    "#!/bin/sh\n"
    "echo '[x11grab @ 0x1] Capture area 1920x1080 at position 0.0 outside the screen size 640x480' >&2\n"
    "echo ':0+0,0: Invalid argument' >&2\n"
    "exit 1\n";
inline constexpr const char* kCaptureFailsAtStartLine = ":0+0,0: Invalid argument";

// Writes segments 0 and 1 beside its last argument (the playlist), reports them, and ends on an
// error line followed by a progress line (which is no error).
inline constexpr const char* kCaptureFailsAfterTwoSegments =
    "#!/bin/sh\n"
    "for last; do :; done\n"
    "dir=$(dirname \"$last\")\n"
    "for n in 0 1; do\n"
    "  printf 'segment %s\\n' \"$n\" > \"$dir/$n.ts\"\n"
    "  echo \"[segment @ 0x1] segment:'$dir/$n.ts' count:$n ended\" >&2\n"
    "done\n"
    "echo ':0+0,0: Generic error in an external library' >&2\n"
    "printf 'frame=   60 fps= 30 q=29.0 size=N/A time=00:00:02.00 speed=1x\\r' >&2\n"
    "exit 1\n";
inline constexpr const char* kCaptureFailsAfterTwoSegmentsLine =
    ":0+0,0: Generic error in an external library";

} // namespace mv::test
