#include "media/ZRFFmpeg.h"

#include <cstdlib>

QString ZRFFmpeg::programPath()
{
    const char* value = std::getenv(kProgramVariable);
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
    escaped.replace(QLatin1Char('%'), QLatin1String("%%"));
    return escaped;
}
