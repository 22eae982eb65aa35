#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// The program's log: one plain file that standard output and standard error are appended to.
// Every line in it begins with the local time it was written, "yyyy-MM-dd HH:mm:ss.SSS ", so
// that a part of the log can be picked by time (the feedback report takes the lines since a
// date).
//
// Lines are gathered in memory and written by a thread of the log's own within the flush
// interval of their arrival, so that a component logging from a busy thread (a line per HTTP
// request) pays no system call and never waits for the disk. What is gathered is written at
// exit, by flush(), and by the crash handler (flushAfterCrash), so a crash loses no complete
// line. The same thread trims the log whenever it has grown past kTrimThreshold.
class LogFile
{
public:
    static constexpr std::int64_t kTrimThreshold = 10 * 1024 * 1024; // trim when larger than this
    static constexpr std::int64_t kKeptTail = 1024 * 1024;           // bytes kept by a trim
    static constexpr std::chrono::milliseconds kFlushInterval{200};

    // Keeps the log's last kKeptTail bytes when it is larger than kTrimThreshold. The kept part
    // is written to a temporary file beside the log and renamed over it, so a failure at any
    // point leaves either the old or the trimmed log. When the file grew between the size check
    // and the read, the last kKeptTail bytes of what was read are kept. Answers false only when
    // a trim was needed and could not be done (the log is then left as it was).
    static bool trimIfNeeded(const QString& path);

    // Makes sure the log's folder exists, trims the log, then appends standard output and
    // standard error to it, each line stamped with its time, through the log's buffer: a line is
    // in the file at most `flushInterval` after it was written. Answers false when the log cannot
    // be opened; the streams are then left as they were. Called once.
    static bool prepareAndRedirect(const QString& path,
                                   std::chrono::milliseconds flushInterval = kFlushInterval);

    // Writes the gathered lines now (before the log is read back). Lines written after exit()
    // began go straight to the file.
    static void flush();
    // Writes the gathered lines with async-signal-safe calls only, for the crash handler: the
    // lines a thread has finished are all written; one being gathered at the crash is not.
    static void flushAfterCrash();

    // The time stamp that begins a log line, "yyyy-MM-dd HH:mm:ss.SSS " in local time.
    static std::string timeStamp();
    // `text` as it goes into the log: `stamp` is put before every line that begins in it.
    // `atLineStart` tells whether the previous text ended a line and is updated, so a line
    // written in several pieces gets one stamp.
    static std::string stampLines(std::string_view text, bool& atLineStart, std::string_view stamp);
};

} // namespace mv
