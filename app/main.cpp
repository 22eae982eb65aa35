// Mirvane's entry point: prepares the log, keeps to one running instance, makes the controller
// and the tray user interface, then runs the Qt event loop until the user quits or the process
// is asked to end (SIGTERM, SIGINT). The argument "auto" marks a start at login; other arguments
// are files and folders to add to the playlist, besides --help, --version and Qt's own options.
#include "airplay/AirPlayCredentials.h"
#include "airplay/AirPlaySender.h"
#include "airplay/AirPlayServiceListener.h"
#include "base/PlaylistItem.h"
#include "core/AppDelegate.h"
#include "core/FeedbackReporter.h"
#include "core/MVTrackMenus.h"
#include "core/ProgramSystemHooks.h"
#include "core/SoftMeterHelper.h"
#include "core/StreamingControl.h"
#include "media/MVAudioManager.h"
#include "media/MVMirroringSupport.h"
#include "media/ZRMediaInfoLoader.h"
#include "platform/ChildProcess.h"
#include "platform/CrashHandler.h"
#include "platform/FatalMessageHandler.h"
#include "platform/LogFile.h"
#include "platform/Reachability.h"
#include "platform/SignalWatcher.h"
#include "platform/StandardPaths.h"
#include "renderers/ChromecastSender.h"
#include "renderers/MVDiscoveryCoordinator.h"
#include "renderers/MVSenderFactory.h"
#include "renderers/OCDeviceScanner.h"
#include "renderers/UPPDiscovery.h"
#include "ui/AppDelegatePanelHost.h"
#include "ui/FeedbackDialog.h"
#include "ui/MVPreferencesWindowController.h"
#include "ui/MainViewController.h"
#include "ui/MainViewSystemHooks.h"
#include "ui/PopoverWindow.h"
#include "ui/ProgramDeviceLists.h"
#include "ui/SingleInstance.h"
#include "ui/StatusItemPopover.h"
#include "ui/WidgetAlertPresenter.h"
#include "ui/WidgetCredentialPrompt.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "Usage: mirvane [OPTION]... [FILE|FOLDER]...\n"
    "Plays video and audio files, and mirrors the screen, on AirPlay, Chromecast, DLNA and Roku\n"
    "receivers of the local network. The files and folders given join the playlist; when Mirvane\n"
    "is already running, they are handed to it.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -v, --version  show the version and exit\n"
    "  --             every later argument is a file or folder\n"
    "\n"
    "Qt's own options (-platform NAME, -display DISPLAY, -style NAME and the like) are taken too.\n";

// What the command line asks for.
struct CommandLine
{
    QStringList arguments; // everything but the options, "auto" included
    int exitStatus = -1;   // set when the program ends at once with this status
};

// Qt's own options that QApplication takes out of the arguments, with whether a value follows.
bool isQtOption(const char* argument, bool* takesValue)
{
    static const char* const kWithValue[] = {
        "platform",        "platformpluginpath", "platformtheme", "plugin",
        "qwindowgeometry", "qwindowtitle",       "qwindowicon",   "session",
        "display",         "geometry",           "title",         "name",
        "style",           "stylesheet",         "visual"};
    static const char* const kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
    const char* name = argument + (std::strncmp(argument, "--", 2) == 0 ? 2 : 1);
    for (const char* option : kWithValue) {
        if (std::strcmp(name, option) == 0) {
            *takesValue = true;
            return true;
        }
    }
    for (const char* option : kFlags) {
        if (std::strcmp(name, option) == 0) {
            *takesValue = false;
            return true;
        }
    }
    // -qmljsdebugger=port:1234 and -style=fusion carry their value after "=".
    *takesValue = false;
    return std::strncmp(name, "qmljsdebugger=", 14) == 0 || std::strncmp(name, "style=", 6) == 0;
}

// Read before anything else runs, so that --help and an unknown option answer on the terminal,
// without a display and before the log takes the output.
CommandLine parseCommandLine(int argc, char** argv)
{
    CommandLine line;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
            line.arguments << QString::fromLocal8Bit(argument);
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            optionsEnded = true;
        } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            std::fputs(kUsage, stdout);
            line.exitStatus = 0;
            return line;
        } else if (std::strcmp(argument, "-v") == 0 || std::strcmp(argument, "--version") == 0) {
            std::printf("Mirvane %s\n", MIRVANE_VERSION);
            line.exitStatus = 0;
            return line;
        } else if (bool takesValue = false; isQtOption(argument, &takesValue)) {
            if (takesValue)
                ++i;
        } else {
            std::fprintf(stderr, "mirvane: unknown option '%s'\n%s", argument, kUsage);
            line.exitStatus = 2;
            return line;
        }
    }
    return line;
}

// What the user reads when Qt cannot open a display for the application object.
QString missingDisplayExplanation()
{
    const QString x11 = qEnvironmentVariable("DISPLAY");
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    QString missing;
    if (x11.isEmpty() && wayland.isEmpty())
        missing = QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    else if (wayland.isEmpty())
        missing = QStringLiteral("the display DISPLAY=%1 could not be opened").arg(x11);
    else if (x11.isEmpty())
        missing = QStringLiteral("the display WAYLAND_DISPLAY=%1 could not be opened").arg(wayland);
    else
        missing = QStringLiteral("neither the display DISPLAY=%1 nor WAYLAND_DISPLAY=%2 could be opened")
                      .arg(x11, wayland);
    return QStringLiteral("Mirvane cannot start without a display: %1. Start it in a graphical session, "
                          "or set QT_QPA_PLATFORM=offscreen to run it without one.")
        .arg(missing);
}

// Whether Qt is sure to find no display: no display named, and a platform that needs one (Qt's
// default one, X11 or Wayland). Qt would end the process with its own message first.
bool displayIsMissing()
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    const bool needsDisplay = platform.isEmpty() || platform == QLatin1String("xcb") ||
                              platform.startsWith(QLatin1String("wayland"));
    return needsDisplay && qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

namespace {

// Tells the discovery coordinator of the Chromecasts the scanner finds and loses.
class ChromecastDiscoveryListener : public OCDeviceScannerListener
{
public:
    explicit ChromecastDiscoveryListener(MVDiscoveryCoordinator& discovery) : m_discovery(discovery) {}
    void deviceDidComeOnline(const OCDevicePtr& device) override
    {
        m_discovery.deviceDidComeOnline(OCDeviceScanner::discoveredService(*device));
    }
    void deviceDidGoOffline(const OCDevicePtr& device) override
    {
        m_discovery.deviceDidGoOffline(OCDeviceScanner::discoveredService(*device));
    }

private:
    MVDiscoveryCoordinator& m_discovery;
};

// The AirPlay receivers seen, the listener's own records of what they announce: the AirPlay
// sender is made from them and follows their later changes.
class AirPlayServices
{
public:
    void appeared(std::shared_ptr<const AirPlayService> service)
    {
        forget(*service);
        m_services.append(std::move(service));
    }
    void forget(const AirPlayService& service)
    {
        m_services.removeIf([&service](const std::shared_ptr<const AirPlayService>& known) {
            return known->key() == service.key();
        });
    }
    // The latest receiver with the name, address and port the controller chose.
    std::shared_ptr<MVDeviceSender> makeSender(const MVDiscoveredService& chosen) const
    {
        for (auto it = m_services.crbegin(); it != m_services.crend(); ++it) {
            const AirPlayService& service = **it;
            if (service.name() == chosen.name && service.primaryIPv4Address() == chosen.primaryIPv4Address &&
                service.port() == chosen.port)
                return AirPlaySender::create(*it);
        }
        return nullptr;
    }

private:
    QList<std::shared_ptr<const AirPlayService>> m_services;
};

// The AirPlay listener of one search, reporting its receivers to the discovery coordinator.
class AirPlayDiscovery : public MVAirPlayServiceListener, public AirPlayServiceListenerDelegate
{
public:
    AirPlayDiscovery(MVDiscoveryCoordinator& coordinator, AirPlayServices& services)
        : m_coordinator(coordinator), m_services(services), m_listener(this)
    {}
    void searchForAirPlayServices() override { m_listener.searchForAirPlayServices(); }
    void stopSearchingForAirPlayServices() override { m_listener.stopSearchingForAirPlayServices(); }
    void airPlayServiceDidAppear(const AirPlayService& service) override
    {
        const std::shared_ptr<const AirPlayService> record = m_listener.serviceWithKey(service.key());
        m_services.appeared(record ? record : std::make_shared<const AirPlayService>(service));
        m_coordinator.airPlayServiceDidAppear(seen(service));
    }
    void airPlayServiceDidDisappear(const AirPlayService& service) override
    {
        m_services.forget(service);
        m_coordinator.airPlayServiceDidDisappear(seen(service));
    }

private:
    static MVDiscoveredService seen(const AirPlayService& service)
    {
        return {service.name(),
                service.primaryIPv4Address(),
                service.port(),
                service.isOnSameNetwork(),
                service.isPasswordProtected(),
                service.isPasscodeProtected()};
    }

    MVDiscoveryCoordinator& m_coordinator;
    AirPlayServices& m_services;
    AirPlayServiceListener m_listener;
};

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);

    const CommandLine commandLine = parseCommandLine(argc, argv);
    if (commandLine.exitStatus >= 0)
        return commandLine.exitStatus;
    // The terminal, for the one line a second launch answers with once the log has the output,
    // and for a fatal message during start-up, which the user must see there too.
    const int terminal = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    int terminalErrors = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);

    const QString logPath = mv::StandardPaths::logFilePath();
    const bool logging = mv::LogFile::prepareAndRedirect(logPath);
    if (!logging) {
        std::fprintf(stderr, "Could not open the log file %s; logging to the terminal.\n",
                     logPath.toLocal8Bit().constData());
        if (terminalErrors >= 0)
            ::close(std::exchange(terminalErrors, -1));
    }
    mv::FatalMessageHandler::install(terminalErrors);
    if (displayIsMissing()) {
        const QByteArray why = missingDisplayExplanation().toLocal8Bit();
        std::fprintf(stderr, "%s\n", why.constData());
        std::fflush(stderr);
        mv::LogFile::flush();
        const QByteArray line = "mirvane: " + why + '\n';
        if (terminalErrors >= 0 && ::write(terminalErrors, line.constData(), size_t(line.size())) < 0)
            std::printf("Could not write to the terminal.\n");
        return 1;
    }

    QApplication::setApplicationName(QStringLiteral("mirvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Mirvane"));
    QApplication::setApplicationVersion(QStringLiteral(MIRVANE_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("tessaly.us"));
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName(QStringLiteral("us.tessaly.mirvane"));
    // Qt ends the process with a fatal message when it cannot open a display.
    mv::FatalMessageHandler::setExplanation(missingDisplayExplanation());
    QApplication app(argc, argv);
    mv::FatalMessageHandler::setExplanation({});

    const QStringList arguments = commandLine.arguments;
    QStringList paths;
    // Absolute: the playlist keeps them for later runs, started from any folder.
    for (const QString& argument : arguments)
        if (argument != QLatin1String("auto"))
            paths << QFileInfo(argument).absoluteFilePath();

    mv::SignalWatcher signalWatcher({SIGTERM, SIGINT});
    QObject::connect(&signalWatcher, &mv::SignalWatcher::received, &app, [](int signalNumber) {
        std::printf("Received signal %d, quitting.\n", signalNumber);
        // Leaves the event loop whatever is shown (quit() would first ask the windows to close,
        // and the popover only hides); the quit sequence runs on aboutToQuit. A second signal
        // while it waits for the receiver ends the wait.
        if (AppDelegate* controller = AppDelegate::sharedDelegate())
            controller->requestQuit();
        else
            QCoreApplication::exit(0);
    });

    // A second launch hands its files to the running instance, which shows its popover.
    mv::SingleInstance instance;
    if (instance.handOverOrListen(paths)) {
        const QByteArray line =
            (paths.isEmpty() ? QStringLiteral("Mirvane is already running; its playlist is shown.\n")
                             : QStringLiteral("Mirvane is already running; handed over %1 %2 to it.\n")
                                   .arg(paths.size())
                                   .arg(paths.size() == 1 ? QStringLiteral("file or folder")
                                                          : QStringLiteral("files and folders")))
                .toLocal8Bit();
        std::fputs(line.constData(), stdout);
        std::fflush(stdout);
        if (logging && terminal >= 0 && ::write(terminal, line.constData(), size_t(line.size())) < 0)
            std::printf("Could not write to the terminal.\n");
        return 0;
    }
    // Start-up is over: the terminal's output and error streams both reach their end here.
    if (terminal >= 0)
        ::close(terminal);
    mv::FatalMessageHandler::releaseTerminal();

    std::printf("Mirvane %s started.\n", MIRVANE_VERSION);
    // A marker of this run, removed at a clean quit: one left behind tells of a crash.
    const QString crashFolder = mv::StandardPaths::logFolder() + QStringLiteral("/crashes");
    mv::FeedbackReporter feedback(crashFolder, logPath);
    feedback.markRunStarted();
    mv::CrashHandler::install(crashFolder, QString::fromLatin1(mv::FeedbackReporter::kBaseName));
    feedback.setPresenter([](const mv::FeedbackReport& report, bool afterCrash) {
        auto* dialog = new mv::FeedbackDialog(report, afterCrash);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    });

    // Durations of added files are probed by up to two media information loaders.
    PlaylistItem::setPreflightLoaderFactory(ZRMediaInfoLoader::factory());
    AppDelegate controller;
    // AirPlay receivers (a listener per search), Chromecasts, UPnP renderers and Roku players.
    // MIRVANE_DISCOVERY=off (set for programs that tests start) leaves the network alone.
    MVDiscoveryCoordinator discovery(controller);
    discovery.setReachability([] { return mv::Reachability::isInternetReachable(); });
    AirPlayServices airPlayServices;
    discovery.setAirPlayListenerFactory([&discovery, &airPlayServices] {
        return std::make_unique<AirPlayDiscovery>(discovery, airPlayServices);
    });
    // Chromecasts: "_googlecast._tcp" through the Avahi daemon.
    OCDeviceScanner chromecastScanner;
    ChromecastDiscoveryListener chromecastListener(discovery);
    chromecastScanner.addListener(&chromecastListener);
    discovery.setChromecastScanner(&chromecastScanner);
    const auto chromecastDevices = [&chromecastScanner] {
        QList<MVDiscoveredService> devices;
        for (const OCDevicePtr& device : chromecastScanner.devices())
            devices.append(OCDeviceScanner::discoveredService(*device));
        return devices;
    };
    // The popover's content: the main view with its panels, driven through the controller.
    mv::ProgramDeviceLists deviceLists(&discovery, UPPDiscovery::sharedInstance());
    deviceLists.setChromecastDevices(chromecastDevices);
    // Usage analytics, when the analytics library is installed beside the program.
    mv::SoftMeterHelper* analytics = mv::SoftMeterHelper::sharedInstance();
    mv::AppDelegatePanelHost panelHost(controller, analytics);
    panelHost.setDeviceLister([&deviceLists](MVDeviceType type) { return deviceLists.devices(type); });
    const QString version = QStringLiteral(MIRVANE_VERSION);
    panelHost.setBundleInfo(QStringLiteral("Mirvane"), version.section(u'.', 0, 1), version);
    auto* content = new MainViewController(&panelHost);
    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    if (!trayAvailable)
        std::printf("No system tray: the popover shows as an ordinary window.\n");
    mv::StatusItemPopover popover(&controller, content, trayAvailable);
    mv::WidgetAlertPresenter alerts([&popover]() -> QWidget* { return popover.window(); });
    mv::WidgetCredentialPrompt credentialPrompt([&popover]() -> QWidget* { return popover.window(); });
    AirPlayCredentials::setPrompt(&credentialPrompt);
    mv::MainViewSystemHooks systemHooks(&controller);
    systemHooks.setToolTipUpdater([&panelHost] { panelHost.updateMenuBarItemToolTip(); });
    systemHooks.setSearchStateListener([content] { content->lookingForDevicesChanged(); });
    systemHooks.setAnalytics(analytics);
    systemHooks.setFeedbackReporter(&feedback);
    panelHost.setFeedbackHandler([&controller, &feedback] {
        controller.closePopover();
        feedback.reportFeedback();
    });
    systemHooks.setStreamingActiveSource([&controller] { return controller.isStreamingActive(); });
    systemHooks.setSleepPreventedListener(
        [&controller](bool prevented) { controller.setSleepPrevented(prevented); });
    mv::StreamingControl streaming(controller);
    streaming.setAnalytics(analytics);
    MVMirroringSupport mirroringSupport;
    streaming.setMirroringSupport(&mirroringSupport);

    AppDelegate::Services services;
    services.mainView = content;
    services.popover = &popover;
    services.alerts = &alerts;
    services.systemHooks = &systemHooks;
    if (qEnvironmentVariable("MIRVANE_DISCOVERY") != QLatin1String("off"))
        services.discovery = &discovery;
    else
        std::printf("Receiver discovery is off (MIRVANE_DISCOVERY=off).\n");
    services.streaming = &streaming;
    // The preferences window, built the first time it is shown; its changes that act at once.
    MVPreferencesWindowController::Services preferencesServices;
    preferencesServices.restartDiscovery = [&controller] { controller.restartDiscovery(); };
    preferencesServices.updateChromecastSubtitleStyle = [&controller] {
        controller.trackMenus().updateChromecastSubtitleStyleIfNeededAfterDelay();
    };
    preferencesServices.restartAnalytics = [&systemHooks] {
        systemHooks.stopAnalytics();
        systemHooks.startAnalytics();
    };
    preferencesServices.sendAnalyticsEvent = [analytics](const QString& action, const QString& label,
                                                         qint64 value) {
        if (analytics)
            analytics->sendEvent(action, label, value);
    };
    MVPreferencesWindowController preferences(preferencesServices);
    services.preferences = &preferences;
    // The receivers discovery found, and the sender made for the chosen one.
    MVSenderFactory senders(&discovery);
    senders.setChromecastDevices(chromecastDevices);
    senders.setChromecastSenderMaker(
        [&chromecastScanner](const MVDiscoveredService& service) -> std::shared_ptr<MVDeviceSender> {
            const OCDevicePtr device =
                chromecastScanner.deviceWithAddress(service.primaryIPv4Address, quint16(service.port));
            return device ? std::make_shared<ChromecastSender>(device) : nullptr;
        });
    senders.setAirPlaySenderMaker([&airPlayServices](const MVDiscoveredService& service) {
        return airPlayServices.makeSender(service);
    });
    services.senderFactory = &senders;
    controller.setServices(services);

    // An old loopback driver is replaced after the user agrees, before mirroring starts.
    MVAudioManager::sharedAudioManager().setUpdateAlertPresenter(
        [&controller](const QString& message, const QString& info, const QString& installTitle,
                      const QString& notNowTitle) {
            mv::AlertRequest request;
            request.style = mv::AlertStyle::Informational;
            request.message = message;
            request.informativeText = info;
            request.buttons = {installTitle, notNowTitle};
            return controller.runModal(request).button == 0;
        });
    MVAudioManager::sharedAudioManager().setUpdateAcceptedHandler([&controller, &systemHooks] {
        systemHooks.audioDriverUpdateAccepted();
        controller.closePopover();
    });

    QObject::connect(&instance, &mv::SingleInstance::activationRequested, &app,
                     [&controller](const QStringList& files) {
                         controller.applicationShouldHandleReopen();
                         if (!files.isEmpty())
                             controller.openFiles(files);
                     });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [&controller] { controller.applicationWillTerminate(); });
    // Launching finishes once the event loop runs.
    QTimer::singleShot(0, &app, [&controller, arguments, paths] {
        // A recording that ended without giving the sound back (a crash) is mended first.
        MVAudioManager::sharedAudioManager().restoreAfterInterruptedRecording();
        controller.applicationDidFinishLaunching(arguments);
        if (!paths.isEmpty())
            controller.openFiles(paths);
    });

    const int status = app.exec();
    // The quit sequence is over: the receivers were told to stop and the playlist is saved. The
    // run counts as quit, also when a second signal ends what follows at once.
    feedback.markCleanQuit();
    // Nothing reads the signals any more, and the way out may still wait (for threads, for
    // children being ended): a signal to end from here on ends the process at once.
    mv::SignalWatcher::endProcessOnSignal();
    // Quitting stopped the stream, and its sender is released from the event loop: let it go
    // now, while the controller, the discovery and the servers it used still exist, and not
    // when the application object drops its pending events after all of them are gone.
    QCoreApplication::sendPostedEvents();
    // What follows waits for children still running: thread-pool jobs that run ffmpeg to its end
    // (a probe, a frame grab), queues that cancel and join their job, destructors that end their
    // child. Each would wait for its own time-out or grace, one after the other, and a stopped
    // ffmpeg never ends by itself: every child is told to end now, with one shared deadline.
    mv::ChildProcess::endAllRunning();
    PlaylistItem::discardPreflightState();
    std::printf("Mirvane quit.\n");
    std::fflush(stdout);
    return status;
}
