/*
 * Loads the optional analytics shared library at run time, resolves all of its exported names into
 * one table, and wraps the few the program calls. create tests the file, loads it and looks up
 * every name, and any gap yields no helper. sharedInstance builds one helper from the default path
 * on first use and keeps it for the process. The constructor fills the name and version and ties
 * the application's quit to stop, so a started session ends before exit.
 */
#include "core/SoftMeterHelper.h"

#include "platform/DynamicLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace mv {

// The library's entry points as it exports them (C linkage). The program calls only start, stop
// and sendEvent; the others must exist for the library to count as complete.
struct SoftMeterHelper::EntryPoints
{
    using StartFunction = bool (*)(const char* appName, const char* appVersion, const char* appEdition,
                                   const char* propertyID, bool enabled);
    using StopFunction = void (*)();
    using SendEventFunction = bool (*)(const char* action, const char* label, int value);

    static constexpr const char* kNames[] = {
        "getVersion", "getLogFilename", "enableLogfile", "setOptions",     "start",
        "stop",       "sendPageview",   "sendEvent",     "sendScreenview", "sendException"};
    void* addresses[std::size(kNames)] = {};
    bool missing = false;

    // The indices 4, 5 and 7 are the positions of "start", "stop" and "sendEvent" in kNames;
    // reordering kNames means changing them too.
    StartFunction start() const { return reinterpret_cast<StartFunction>(addresses[4]); }
    StopFunction stop() const { return reinterpret_cast<StopFunction>(addresses[5]); }
    SendEventFunction sendEvent() const { return reinterpret_cast<SendEventFunction>(addresses[7]); }
};

QString SoftMeterHelper::defaultLibraryPath()
{
    // Without a QCoreApplication the folder comes from the /proc/self/exe link; section drops the
    // last component, so "/usr/bin/app" gives "/usr/bin".
    const QString executableFolder =
        QCoreApplication::instance()
            ? QCoreApplication::applicationDirPath()
            : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
    // cleanPath folds "bin/.." so that "/opt/m/bin/../lib/mirvane/libSoftMeter.so" becomes
    // "/opt/m/lib/mirvane/libSoftMeter.so".
    return QDir::cleanPath(executableFolder + QStringLiteral("/../lib/mirvane/") +
                           QString::fromLatin1(kLibraryName));
}

SoftMeterHelper* SoftMeterHelper::sharedInstance()
{
    // A function-local static: built once, and a null result stays null for the process with no
    // retry.
    static const std::unique_ptr<SoftMeterHelper> shared = create(defaultLibraryPath());
    return shared.get();
}

std::unique_ptr<SoftMeterHelper> SoftMeterHelper::create(const QString& libraryPath)
{
    // The library is optional: its absence is no error, and one line says it.
    if (QDir::isAbsolutePath(libraryPath) && !QFileInfo::exists(libraryPath)) {
        std::printf("[libSoftMeter] No analytics library at %s: analytics are off.\n",
                    QFile::encodeName(libraryPath).constData());
        std::fflush(stdout);
        return nullptr;
    }
    // A relative path skips the existence test above and goes straight to the loader.
    auto library = std::make_unique<DynamicLibrary>(libraryPath);
    // The loader has said why it failed; a lookup per entry point would only say it again.
    if (!library->isLoaded())
        return nullptr;
    auto entries = std::make_unique<EntryPoints>();
    // Every name is looked up even after one is missing; any missing one makes the whole helper
    // null.
    for (size_t i = 0; i < std::size(EntryPoints::kNames); ++i) {
        entries->addresses[i] = library->symbol(EntryPoints::kNames[i]);
        if (!entries->addresses[i])
            entries->missing = true;
    }
    if (entries->missing)
        return nullptr;
    return std::unique_ptr<SoftMeterHelper>(new SoftMeterHelper(std::move(library), std::move(entries)));
}

SoftMeterHelper::SoftMeterHelper(std::unique_ptr<DynamicLibrary> library,
                                 std::unique_ptr<EntryPoints> entries)
    : m_library(std::move(library)), m_entries(std::move(entries))
{
    m_appName = QString::fromLatin1(kAppName);
    m_appVersion = programVersion();
    // m_quitContext is the connection's context, so the connection dies with the helper and the
    // lambda never runs on a destroyed this.
    if (auto* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, &m_quitContext, [this] { stop(); });
}

SoftMeterHelper::~SoftMeterHelper() = default;

QString SoftMeterHelper::programVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    // "2.5.1" gives "2.5(2.5.1)": the first two dot-separated fields, then the full version.
    return QStringLiteral("%1(%2)").arg(version.section(u'.', 0, 1), version);
}

bool SoftMeterHelper::start()
{
    // Only null strings fail this test, not empty ones. m_gaPropertyID stays null until
    // setGaPropertyID, so start fails until it is set.
    if (!m_entries->start() || m_appName.isNull() || m_appVersion.isNull() || m_appEdition.isNull() ||
        m_gaPropertyID.isNull())
        return false;
    // The temporary byte arrays live until the end of the full expression, so their pointers stay
    // valid for the call.
    return m_entries->start()(m_appName.toUtf8().constData(), m_appVersion.toUtf8().constData(),
                              m_appEdition.toUtf8().constData(), m_gaPropertyID.toUtf8().constData(),
                              m_enabled);
}

void SoftMeterHelper::stop()
{
    if (m_entries->stop())
        m_entries->stop()();
}

void SoftMeterHelper::sendEvent(const QString& action, const QString& label, qint64 value)
{
    if (action.isEmpty() || !m_entries->sendEvent())
        return;
    // Held in a named variable so its buffer outlives the call. Only a null label becomes nullptr;
    // an empty one is sent as "".
    const QByteArray labelText = label.toUtf8();
    // Out-of-range values are clamped, so 5000000000 is sent as 2147483647.
    m_entries->sendEvent()(action.toUtf8().constData(), label.isNull() ? nullptr : labelText.constData(),
                           int(std::clamp<qint64>(value, INT_MIN, INT_MAX)));
}

} // namespace mv
