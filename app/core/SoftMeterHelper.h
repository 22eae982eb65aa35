#pragma once

#include "core/AnalyticsInterface.h"

#include <QObject>
#include <QString>

#include <memory>

namespace mv {

class DynamicLibrary;

// The program's only road to usage analytics: the analytics library "libSoftMeter.so", loaded at
// run time from our own install (lib/mirvane/ beside the executable's bin/ folder). Without the
// library, or when it lacks one of its ten entry points, there is no helper (null) and every
// analytics call does nothing. Whether events may be sent is the user's "SendStatistics"
// setting, handed to the library at start; nothing here turns it on by itself.
class SoftMeterHelper : public AnalyticsInterface
{
public:
    static constexpr const char* kLibraryName = "libSoftMeter.so";
    static constexpr const char* kAppName = "Mirvane";
    static constexpr const char* kPropertyID = "UA-381907264-5";
    static constexpr const char* kEdition = "site";

    // <folder of the executable>/../lib/mirvane/libSoftMeter.so, an absolute path.
    static QString defaultLibraryPath();
    // The one helper of the process, made on first use from the default path; null without the
    // library. It stops the library's session when the application quits.
    static SoftMeterHelper* sharedInstance();
    // A helper for the library at `libraryPath`, or null when it cannot be used.
    static std::unique_ptr<SoftMeterHelper> create(const QString& libraryPath);

    // "<short version>(<version>)" of the running program.
    static QString programVersion();

    ~SoftMeterHelper() override;

    // Starts a session of the library; false when a string attribute is missing or the library
    // refuses.
    bool start();
    void stop();
    // An event without an action is dropped; an empty label goes to the library as null.
    void sendEvent(const QString& action, const QString& label, qint64 value) override;

    QString appName() const { return m_appName; }
    void setAppName(const QString& name) { m_appName = name; }
    QString appVersion() const { return m_appVersion; }
    void setAppVersion(const QString& version) { m_appVersion = version; }
    QString appEdition() const { return m_appEdition; }
    void setAppEdition(const QString& edition) { m_appEdition = edition; }
    QString gaPropertyID() const { return m_gaPropertyID; }
    void setGaPropertyID(const QString& identifier) { m_gaPropertyID = identifier; }
    // Takes effect at the next start.
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

private:
    struct EntryPoints;
    SoftMeterHelper(std::unique_ptr<DynamicLibrary> library, std::unique_ptr<EntryPoints> entries);

    std::unique_ptr<DynamicLibrary> m_library;
    std::unique_ptr<EntryPoints> m_entries;
    QObject m_quitContext; // ends the quit connection with the helper
    QString m_appName;
    QString m_appVersion;
    QString m_appEdition = QString::fromLatin1(kEdition);
    QString m_gaPropertyID;
    bool m_enabled = true;
};

} // namespace mv
