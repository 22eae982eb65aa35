/*
 * Builds crash and feedback reports and tracks whether the previous run quit cleanly.
 * markRunStarted reads any marker left by the previous run, then writes one holding this launch's
 * time. markCleanQuit deletes the marker, so it survives only when the program exits some other
 * way. reportIfCrash depends on what markRunStarted recorded, so it has to be called after it. A
 * report joins the tails of the crash files, a dated log excerpt and system facts, goes to the
 * presenter, and has secrets stripped when its text is assembled.
 */
#include "core/FeedbackReporter.h"

#include "base/MVUserDefaults.h"
#include "platform/LogFile.h"
#include "platform/StandardPaths.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>

#include <algorithm>
#include <cstdio>
#include <deque>

#include <link.h>

namespace mv {

namespace {

constexpr int kLastLines = 20;
// A line needs at least this many characters before its first 19 are read as a "yyyy-MM-dd
// HH:mm:ss" stamp.
constexpr int kMinimumStampedLine = 25;
// Each crash file contributes at most its last 256 KiB.
constexpr qint64 kMaxCrashFile = 256 * 1024;
const char* const kMarkerName = "running";

// Callback for dl_iterate_phdr: returning 1 ends the walk at the first unnamed entry, and 0 moves
// on to the next one. If no entry is unnamed, the address stays 0.
int mainImage(struct dl_phdr_info* info, size_t, void* data)
{
    // The first entry, with an empty name, is the program itself.
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
        *static_cast<quint64*>(data) = quint64(info->dlpi_addr);
        return 1;
    }
    return 0;
}

QString readTail(const QString& path, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // For a large file, only the last maxSize bytes are read. A file that cannot be opened yields
    // an empty string.
    if (file.size() > maxSize)
        file.seek(file.size() - maxSize);
    return QString::fromUtf8(file.readAll());
}

} // namespace

QString FeedbackReport::text(const QString& sender, const QString& message, bool includeDetails) const
{
    QString result = QStringLiteral("From: %1\n\n%2\n").arg(sender, message);
    if (includeDetails) {
        result += QStringLiteral("\n---- System\n") + systemInfo;
        if (!crashText.isEmpty())
            result += QStringLiteral("\n---- Crash\n") + crashText;
        result += QStringLiteral("\n---- Log\n") + logExcerpt;
    }
    // The sender and message are filtered too, not only the details.
    return FeedbackReporter::removeSecrets(result);
}

FeedbackReporter::FeedbackReporter(const QString& crashFolder, const QString& logPath)
    : m_crashFolder(crashFolder), m_logPath(logPath), m_clock([] { return QDateTime::currentDateTime(); })
{}

QString FeedbackReporter::markerPath() const
{
    return m_crashFolder + u'/' + QLatin1String(kMarkerName);
}

void FeedbackReporter::markRunStarted()
{
    QFile previous(markerPath());
    // The marker's presence alone marks a crash. If its content does not parse, m_previousRunStart
    // stays invalid, and reportIfCrash then uses the last check date instead.
    if (previous.open(QIODevice::ReadOnly)) {
        m_previousRunCrashed = true;
        m_previousRunStart =
            QDateTime::fromString(QString::fromUtf8(previous.readAll()).trimmed(), Qt::ISODate);
        previous.close();
    }
    StandardPaths::ensureFolder(m_crashFolder);
    // QSaveFile only replaces the marker on commit. A failed write is printed and the run goes on.
    QSaveFile marker(markerPath());
    if (!marker.open(QIODevice::WriteOnly) ||
        marker.write(m_clock().toString(Qt::ISODate).toUtf8() + '\n') < 0 || !marker.commit())
        std::printf("Could not write the crash marker %s.\n", markerPath().toLocal8Bit().constData());
}

void FeedbackReporter::markCleanQuit()
{
    QFile::remove(markerPath());
}

bool FeedbackReporter::reportIfCrash()
{
    UserDefaults& settings = MVUserDefaults::store();
    const QString lastCheckKey = QString::fromLatin1(kLastCrashCheckKey);
    // A missing or unparsable key gives an invalid date, and findCrashLogsSince then returns every
    // matching file.
    const QDateTime lastCheck = QDateTime::fromString(settings.stringForKey(lastCheckKey), Qt::ISODate);
    const QStringList crashFiles =
        findCrashLogsSince(m_crashFolder, lastCheck, QString::fromLatin1(kBaseName));
    // The check date is stored before the decision, so the same crash files are not picked up at
    // the next launch.
    settings.setObject(lastCheckKey, m_clock().toString(Qt::ISODate));
    if (!m_previousRunCrashed && crashFiles.isEmpty())
        return false;
    std::printf("The previous run ended unexpectedly; offering to send a report.\n");
    std::fflush(stdout);
    // Once offered, the same crash is not offered again.
    m_previousRunCrashed = false;
    const QDateTime since = m_previousRunStart.isValid() ? m_previousRunStart : lastCheck;
    if (m_presenter)
        m_presenter(makeReport(crashFiles, since), true);
    return true;
}

void FeedbackReporter::reportFeedback()
{
    if (m_presenter)
        m_presenter(makeReport({}, m_clock().addSecs(-3600)), false);
}

FeedbackReport FeedbackReporter::makeReport(const QStringList& crashFiles,
                                            const QDateTime& logSinceDate) const
{
    FeedbackReport report;
    for (const QString& path : crashFiles)
        report.crashText +=
            QFileInfo(path).fileName() + QStringLiteral(":\n") + readTail(path, kMaxCrashFile) + u'\n';
    // Flushed so that lines still buffered are in the file before it is read.
    LogFile::flush(); // the latest lines too
    report.logExcerpt = logSince(m_logPath, logSinceDate);
    report.systemInfo = systemInformation();
    return report;
}

QString FeedbackReporter::logSince(const QString& logPath, const QDateTime& since, qint64 maxSize)
{
    QString excerpt;
    QFile file(logPath);
    if (file.open(QIODevice::ReadOnly)) {
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        std::deque<QString> window;
        bool inPeriod = false;
        // The window always holds the newest 20 lines. inPeriod never goes back to false, so once
        // it is set every later line is kept, stamped or not. Example: with since at 10:00, lines
        // stamped 09:59 and then 10:01, the excerpt starts at the 10:01 line.
        for (const QString& line : lines) {
            window.push_back(line);
            while (window.size() > size_t(kLastLines))
                window.pop_front();
            if (!inPeriod && line.size() >= kMinimumStampedLine) {
                const QDateTime stamp =
                    QDateTime::fromString(line.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                inPeriod = stamp.isValid() && (!since.isValid() || stamp > since);
            }
            if (inPeriod)
                excerpt += line + u'\n';
        }
        if (excerpt.isEmpty()) {
            for (const QString& line : window)
                excerpt += line + u'\n';
        }
    }
    // The newest part is kept, cut at a line start.
    QByteArray bytes = excerpt.toUtf8();
    // A negative maxSize turns the limit off. Example: with maxSize 100 and a 150-byte excerpt,
    // the last 100 bytes are kept, then everything up to and including their first newline is
    // dropped, which removes the partial line. If there is no newline, the result is empty.
    if (maxSize >= 0 && bytes.size() > maxSize) {
        bytes = bytes.right(maxSize);
        const qsizetype lineStart = bytes.indexOf('\n');
        bytes = lineStart >= 0 ? bytes.mid(lineStart + 1) : QByteArray();
        excerpt = QString::fromUtf8(bytes);
    }
    // The load-address line is added after the size limit, so the result can be longer than
    // maxSize by that line.
    return excerpt + loadAddressLine() + u'\n';
}

QStringList FeedbackReporter::findCrashLogsSince(const QString& folder, const QDateTime& since,
                                                 const QString& baseName)
{
    const QDir dir(folder);
    QFileInfoList found;
    for (const QFileInfo& info : dir.entryInfoList(
             {baseName + QStringLiteral("_*.crash"), baseName + QStringLiteral("-*.ips")}, QDir::Files)) {
        // Only files strictly newer than since are taken; an invalid since takes them all.
        if (!since.isValid() || info.lastModified() > since)
            found.append(info);
    }
    // A stable sort keeps directory order for files with equal modification times.
    std::stable_sort(found.begin(), found.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() < b.lastModified();
    });
    QStringList paths;
    for (const QFileInfo& info : found)
        paths.append(info.absoluteFilePath());
    return paths;
}

QString FeedbackReporter::applicationShortVersion(const QString& identifier, const QString& shortVersion)
{
    if (shortVersion.isEmpty())
        return QString();
    if (identifier == QLatin1String(kBundleIdentifier))
        return QStringLiteral("Site %1").arg(shortVersion);
    return shortVersion;
}

QString FeedbackReporter::loadAddressLine(const QString& identifier)
{
    quint64 address = 0;
    ::dl_iterate_phdr(mainImage, &address);
    // The address is printed in hexadecimal with no padding.
    return QStringLiteral("%1 : load address (0x%2)")
        .arg(identifier.isEmpty() ? QStringLiteral("unknown") : identifier)
        .arg(address, 0, 16);
}

QString FeedbackReporter::removeSecrets(const QString& text)
{
    static const QRegularExpression header(
        QStringLiteral(R"(((?:Proxy-)?Authorization|X-Apple-[A-Za-z-]*Token|Cookie|Set-Cookie)\s*:[^\r\n]*)"),
        QRegularExpression::CaseInsensitiveOption);
    // A key that names a secret, then ":" or "=", then the value (quoted or up to a separator).
    static const QRegularExpression assignment(
        QStringLiteral(
            R"(\b([\w-]*(?:password|passwd|passphrase|secret|token|pairing[_-]?key|private[_-]?key|)"
            R"(api[_-]?key)[\w-]*|pin|pin[_-]?code|passcode)(["']?\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;&}]+))"),
        QRegularExpression::CaseInsensitiveOption);
    QString result = text;
    // Only the header name and a fixed colon are kept. Example: "Cookie: a=b" becomes "Cookie:
    // [removed]".
    result.replace(header, QStringLiteral("\\1: [removed]"));
    // The key and its separator are kept. Example: "password=abc" becomes "password=[removed]",
    // and a quoted value is replaced up to its closing quote.
    result.replace(assignment, QStringLiteral("\\1\\2[removed]"));
    return result;
}

bool FeedbackReporter::isValidEmail(const QString& text)
{
    const QStringList parts = text.split(u'@');
    // "a@b@c" splits into three parts and is rejected. The domain part is not checked any further.
    return parts.size() == 2 && !parts[0].isEmpty() && !parts[1].isEmpty();
}

QString FeedbackReporter::systemInformation()
{
    const QString version = QCoreApplication::applicationVersion();
    return QStringLiteral("Version: %1 (%2)\nSystem: %3, kernel %4\nProcessor: %5\nQt: %6\n")
        .arg(applicationShortVersion(QString::fromLatin1(kBundleIdentifier), version.section(u'.', 0, 1)),
             version, QSysInfo::prettyProductName(), QSysInfo::kernelVersion(),
             QSysInfo::currentCpuArchitecture(), QString::fromLatin1(qVersion()));
}

} // namespace mv
