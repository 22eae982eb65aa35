/*
 * Finds the ffmpeg program and runs it with a fixed set of leading arguments, either for the
 * caller's own process handling or, here, as a blocking run whose output is thrown away.
 */
#include "media/ZRFFmpeg.h"

#include "platform/ChildProcess.h"

#include <cstdio>
#include <cstdlib>

QString ZRFFmpeg::programPath()
{
    const char* value = std::getenv(kProgramVariable);
    // A variable that is set but empty counts as unset.
    if (value && *value)
        return QString::fromLocal8Bit(value);
    return QString::fromLatin1(kDefaultProgram);
}

QStringList ZRFFmpeg::commonArguments()
{
    return {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-nostats")};
}

QStringList ZRFFmpeg::arguments(const QStringList& rest)
{
    return commonArguments() + rest;
}

QString ZRFFmpeg::escapedForOutputPattern(const QString& path)
{
    QString escaped = path;
    // For example "/tmp/50%/" becomes "/tmp/50%%/".
    escaped.replace(QLatin1Char('%'), QLatin1String("%%"));
    return escaped;
}

int ZRFFmpeg::runDiscardingOutput(const QStringList& arguments, int timeoutMs)
{
    mv::ChildProcess child(programPath(), ZRFFmpeg::arguments(arguments));
    child.setStandardOutputMode(mv::ChildProcess::Output::Discard);
    child.setStandardErrorMode(mv::ChildProcess::Output::Discard);
    // A failed start answers -1, the same value as a time-out, so callers cannot tell the two
    // apart.
    if (!child.start())
        return -1;
    if (!child.waitForFinished(timeoutMs)) {
        std::printf("[ffmpeg] No end after %d ms: terminating it.\n", timeoutMs);
        child.terminate();
        // After the terminate request the wait has no limit, so the process has ended before the
        // call returns.
        child.waitForFinished(-1);
        return -1;
    }
    return child.exitStatus();
}
