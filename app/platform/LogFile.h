#pragma once

#include <QString>

#include <cstdint>

namespace mv {

// The program's log: one plain file that standard output and standard error are appended to.
class LogFile
{
public:
    static constexpr std::int64_t kTrimThreshold = 10 * 1024 * 1024; // trim when larger than this
    static constexpr std::int64_t kKeptTail = 1024 * 1024;           // bytes kept by a trim

    // Keeps the log's last kKeptTail bytes when it is larger than kTrimThreshold. The kept part
    // is written to a temporary file beside the log and renamed over it, so a failure at any
    // point leaves either the old or the trimmed log. When the file grew between the size check
    // and the read, the last kKeptTail bytes of what was read are kept. Answers false only when
    // a trim was needed and could not be done (the log is then left as it was).
    static bool trimIfNeeded(const QString& path);

    // Makes sure the log's folder exists, trims the log, then appends standard output and
    // standard error to it (line-buffered). Answers false when the log cannot be opened; the
    // streams are then left as they were.
    static bool prepareAndRedirect(const QString& path);
};

} // namespace mv
