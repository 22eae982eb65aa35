#pragma once

#include "renderers/UPPError.h"

#include <QString>
#include <QVariantMap>

#include <cstdio>

// The DLNA sender's log lines, shared by its files: "[DLNA] <text>".
namespace dlna {

inline void logLine(const QString& text)
{
    std::printf("[DLNA] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// "key = value" lines, nested maps indented.
inline QString describe(const QVariantMap& map, const QString& indent = QStringLiteral("    "))
{
    QString text;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.value().typeId() == QMetaType::QVariantMap)
            text +=
                indent + it.key() + QStringLiteral(" =\n") + describe(it.value().toMap(), indent + indent);
        else
            text += indent + it.key() + QStringLiteral(" = ") + it.value().toString() + u'\n';
    }
    return text;
}

inline QString errorText(const UPPError& error)
{
    return error.description.isEmpty() ? QStringLiteral("Unknown error") : error.description;
}

// "<command> succeeded." or "<command> failed with error: <text>."
inline void logCommandResult(const QString& command, const UPPError& error)
{
    if (error)
        logLine(QStringLiteral("%1 failed with error: %2.").arg(command, errorText(error)));
    else
        logLine(QStringLiteral("%1 succeeded.").arg(command));
}

} // namespace dlna
