#pragma once

#include <QString>
#include <QStringList>

// Where the ffmpeg program is and the arguments every run of it begins with.
class ZRFFmpeg
{
public:
    // The environment variable that names another ffmpeg program (tests, custom builds).
    static constexpr const char* kProgramVariable = "MIRVANE_FFMPEG";
    static constexpr const char* kDefaultProgram = "/usr/bin/ffmpeg";

    // $MIRVANE_FFMPEG when it is set and not empty, else /usr/bin/ffmpeg. Read at every call.
    static QString programPath();

    // "-hide_banner", "-nostdin", "-nostats": no banner, no reading of standard input (ffmpeg
    // must never wait for a terminal), no progress lines.
    static QStringList commonArguments();

    // The common arguments followed by the given ones.
    static QStringList arguments(const QStringList& rest);

    // A path made safe for ffmpeg's output patterns, where "%" starts a sequence number: each
    // "%" is doubled. Use it for the folder part of a pattern such as "<folder>/%d.ts".
    static QString escapedForOutputPattern(const QString& path);

    // Runs ffmpeg with the common arguments followed by `arguments` on the calling thread, its
    // standard output and standard error discarded, and answers its exit status (-1 when it could
    // not be started, was ended by a signal, or ran into the time-out and was terminated; a
    // negative time-out waits without limit). For one-shot jobs whose diagnostics nobody reads.
    static int runDiscardingOutput(const QStringList& arguments, int timeoutMs = -1);
};
