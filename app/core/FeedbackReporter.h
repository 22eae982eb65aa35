#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

namespace mv {

// What a report holds before the user adds an address and a message. Every part is shown to the
// user before anything leaves the program, and secrets are removed from all of it.
struct FeedbackReport
{
    QString crashText;  // the crash files of the previous run, empty for plain feedback
    QString logExcerpt; // the log since the previous run started (or its last lines)
    QString systemInfo; // program version, system, processor, Qt
    // The whole report as it is saved: the user's part, then the details when they are included.
    QString text(const QString& sender, const QString& message, bool includeDetails) const;
};

// Crash and feedback reports. A marker file in the crash folder says that the program is running;
// it is written at launch and removed at a clean quit, so a marker found at launch means that
// the previous run ended without quitting (a crash, or a kill). The crash handler's files
// ("Mirvane_<time>.crash") join the report. Nothing is sent: the presenter shows the report to
// the user, who decides what happens to it.
class FeedbackReporter
{
public:
    using Presenter = std::function<void(const FeedbackReport& report, bool afterCrash)>;

    static constexpr const char* kBaseName = "Mirvane";
    static constexpr const char* kBundleIdentifier = "us.tessaly.mirvane";
    static constexpr qint64 kMaxLogExcerpt = 256 * 1024; // bytes of log in one report
    // Settings keys.
    static constexpr const char* kLastSenderKey = "FRFeedbackReporter.lastSender";
    static constexpr const char* kSenderKey = "FRFeedbackReporter.sender";
    static constexpr const char* kLastCrashCheckKey = "FRFeedbackReporter.lastCrashCheckDate";

    // `crashFolder` holds the marker and the crash files; `logPath` is the program's log.
    FeedbackReporter(const QString& crashFolder, const QString& logPath);

    void setPresenter(Presenter presenter) { m_presenter = std::move(presenter); }
    // The clock used for the check date; the system's by default.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // Notes the previous run's marker, then writes this run's.
    void markRunStarted();
    // Removes this run's marker (at a clean quit).
    void markCleanQuit();
    bool previousRunEndedUnexpectedly() const { return m_previousRunCrashed; }

    // When the previous run crashed, or crash files newer than the last check exist, presents a
    // report with them; stores the check date. Answers whether a report was presented.
    bool reportIfCrash();
    // Presents a report without crash text.
    void reportFeedback();

    // ---- The parts of a report

    // The log lines from the first line stamped later than `since` on (lines shorter than 25
    // characters never start the period), else the last 20 lines; at most `maxSize` bytes (the
    // newest are kept); then the load-address line.
    static QString logSince(const QString& logPath, const QDateTime& since, qint64 maxSize = kMaxLogExcerpt);
    // "<base>_*.crash" and "<base>-*.ips" files in the folder modified after `since`, oldest
    // first.
    static QStringList findCrashLogsSince(const QString& folder, const QDateTime& since,
                                          const QString& baseName);
    // "Site <version>" for our own identifier, the version alone for another; null without one.
    static QString applicationShortVersion(const QString& identifier, const QString& shortVersion);
    // "<identifier> : load address (0x…)" of the program's executable image.
    static QString loadAddressLine(const QString& identifier = QString::fromLatin1(kBundleIdentifier));
    // The text with passwords, pairing secrets, tokens and Authorization headers replaced.
    static QString removeSecrets(const QString& text);
    // The address gate of the dialog: text "x@y" with both parts non-empty.
    static bool isValidEmail(const QString& text);
    static QString systemInformation();

private:
    FeedbackReport makeReport(const QStringList& crashFiles, const QDateTime& logSinceDate) const;
    QString markerPath() const;

    QString m_crashFolder;
    QString m_logPath;
    Presenter m_presenter;
    std::function<QDateTime()> m_clock;
    bool m_previousRunCrashed = false;
    QDateTime m_previousRunStart;
};

} // namespace mv
