// The desktop services behind the settings menu's pages, with the test platform's desktop, which
// opens no address at all.
#include "ui/AppDelegatePanelHost.h"

#include "core/AlertPresenter.h"
#include "core/AppDelegate.h"
#include "platform/UserDefaults.h"
#include "ui/HelpLinks.h"

#include "fakes/FakeScreenSaver.h"
#include "support/TestUtils.h"

#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Stands in for the dialogs. Each modal alert is kept in order with its message and informative
// text and answered with a default response, and the open panel returns no files.
struct RecordedAlerts : mv::AlertPresenter
{
    std::vector<mv::AlertRequest> requests;
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        requests.push_back(request);
        return {};
    }
    QStringList runOpenPanel(const mv::OpenPanelRequest&) override { return {}; }
};

TEST(PanelHostDesktop, APageThatNothingOpensIsShownWithItsAddress)
{
    QTemporaryDir dir;
    // The settings go to a file in the temporary folder; the call with no path at the end undoes
    // this.
    mv::UserDefaults::resetStandardForTesting(dir.filePath("settings.json"));
    AppDelegate controller;
    RecordedAlerts alerts;
    AppDelegate::Services services;
    services.alerts = &alerts;
    // The recording presenter is handed over through the services before the panel host is built
    // on the controller.
    controller.setServices(services);
    mv::AppDelegatePanelHost host(controller);

    struct Case
    {
        const char* name;
        // A pointer to the host's member function, so the loop calls each page's own opener
        // through `(host.*c.open)()`.
        void (mv::AppDelegatePanelHost::*open)();
        QUrl url;
    };
    const Case cases[] = {
        // The product's page is on the maker's web site, the help pages on its support site.
        {"Home Page", &mv::AppDelegatePanelHost::openHomePage, QUrl("https://tessaly.us/products/mir-vane/")},
        {"Help", &mv::AppDelegatePanelHost::showHelp, QUrl("https://support.tessaly.us/mir-vane/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the count of one checks that this page alone raised exactly
        // one alert.
        alerts.requests.clear();
        (host.*c.open)();
        ASSERT_EQ(alerts.requests.size(), 1u);
        EXPECT_EQ(alerts.requests[0].message, QStringLiteral("The address could not be opened"));
        // The detail text must end with a newline and the page's full address, so the user can
        // still reach the page by hand.
        EXPECT_TRUE(alerts.requests[0].informativeText.endsWith(u'\n' + c.url.toString()))
            << alerts.requests[0].informativeText.toStdString();
    }
    mv::UserDefaults::resetStandardForTesting();
}

// The settings menu's Quit goes through the controller, from which on no alert opens.
TEST(PanelHostQuit, QuitIsAskedOfTheController)
{
    QTemporaryDir dir;
    mv::UserDefaults::resetStandardForTesting(dir.filePath("settings.json"));
    AppDelegate controller;
    RecordedAlerts alerts;
    AppDelegate::Services services;
    services.alerts = &alerts;
    controller.setServices(services);
    int exits = 0;
    // The event loop's exit is replaced by a counter, so the quit is seen without a running loop;
    // one call is expected.
    controller.setEventLoopExit([&exits] { ++exits; });
    mv::AppDelegatePanelHost host(controller);
    host.quit();
    EXPECT_EQ(exits, 1);
    // Raised after the quit, this alert must not reach the presenter.
    controller.runAlertWithTitle(QStringLiteral("After the quit"), QString());
    EXPECT_TRUE(alerts.requests.empty());
    mv::UserDefaults::resetStandardForTesting();
}

// A file manager that takes every "show these files" and never answers.
struct HungFileManager : QDBusVirtualObject
{
    QStringList asked;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        // Other members are left unhandled by returning false.
        if (message.member() != QLatin1String("ShowItems"))
            return false;
        // The first argument is a list of file URL strings.
        asked << message.arguments().value(0).toStringList();
        return true; // no reply: the caller waits for its time-out
    }
    QString introspect(const QString&) const override { return {}; }
};

using PanelHostFileManager = mv::test::PrivateBus;

TEST_F(PanelHostFileManager, ShowInFolderNeverWaitsAndOpensTheFolderWhenTheFileManagerHangs)
{
    QTemporaryDir dir;
    mv::UserDefaults::resetStandardForTesting(dir.filePath("settings.json"));
    // Two connections on the fixture's private bus: one serves the hung file manager under its
    // well-known name and path, the other is the client the host is given.
    QDBusConnection service = connect("files");
    QDBusConnection client = connect("client");
    HungFileManager files;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &files));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    AppDelegate controller;
    RecordedAlerts alerts;
    AppDelegate::Services services;
    services.alerts = &alerts;
    controller.setServices(services);
    mv::AppDelegatePanelHost host(controller);
    host.setSessionBus(client);

    const QString path = dir.filePath("film.mkv");
    QElapsedTimer clock;
    clock.start();
    host.revealFile(path);
    // The host must not block on the file manager's reply: the call returns within one second
    // although no answer ever comes.
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_TRUE(mv::test::waitUntil([&] { return !files.asked.isEmpty(); }));
    // The request names the file once, as a local file URL.
    EXPECT_EQ(files.asked, QStringList{QUrl::fromLocalFile(path).toString()});
    // After the time-out the folder is opened instead (here nothing opens it: the user is told).
    ASSERT_TRUE(mv::test::waitUntil([&] { return !alerts.requests.empty(); }));
    // After the time-out the host opens the file's folder, and the alert's detail ends with that
    // folder's absolute path.
    EXPECT_TRUE(alerts.requests[0].informativeText.endsWith(u'\n' + QFileInfo(path).absolutePath()))
        << alerts.requests[0].informativeText.toStdString();
    mv::UserDefaults::resetStandardForTesting();
}

} // namespace
