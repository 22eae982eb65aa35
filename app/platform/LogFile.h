#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// The program's log: one plain file that standard output and standard error are appended to.
// Every line in it begins with the local time it was written, "yyyy-MM-dd HH:mm:ss.SSS ", so
// that a part of the log can be picked by time (the feedback report takes the lines since a
// date).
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
    // standard error to it (line-buffered), each line stamped with its time. Answers false when
    // the log cannot be opened; the streams are then left as they were.
    static bool prepareAndRedirect(const QString& path);

    // The time stamp that begins a log line, "yyyy-MM-dd HH:mm:ss.SSS " in local time.
    static std::string timeStamp();
    // `text` as it goes into the log: `stamp` is put before every line that begins in it.
    // `atLineStart` tells whether the previous text ended a line and is updated, so a line
    // written in several pieces gets one stamp.
    static std::string stampLines(std::string_view text, bool& atLineStart, std::string_view stamp);
};

} // namespace mv
