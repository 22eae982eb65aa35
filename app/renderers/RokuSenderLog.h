#pragma once

#include <QString>

#include <cstdio>

namespace roku {

// One line of the Roku sender's log: "[Roku ECP] <text>".
inline void logLine(const QString& text)
{
    std::printf("[Roku ECP] %s\n", qPrintable(text));
    std::fflush(stdout);
}

} // namespace roku
