// The desktop services behind the settings menu's pages, with the test platform's desktop, which
// opens no address at all.
#include "ui/AppDelegatePanelHost.h"

#include "core/AlertPresenter.h"
#include "core/AppDelegate.h"
#include "platform/UserDefaults.h"
#include "ui/HelpLinks.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace {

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
    mv::UserDefaults::resetStandardForTesting(dir.filePath("settings.json"));
    AppDelegate controller;
    RecordedAlerts alerts;
    AppDelegate::Services services;
    services.alerts = &alerts;
    controller.setServices(services);
    mv::AppDelegatePanelHost host(controller);

    struct Case
    {
        const char* name;
        void (mv::AppDelegatePanelHost::*open)();
        QUrl url;
    };
    const Case cases[] = {
        {"Home Page", &mv::AppDelegatePanelHost::openHomePage, mv::HelpLinks::homePage()},
        {"Help", &mv::AppDelegatePanelHost::showHelp, mv::HelpLinks::help()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.requests.clear();
        (host.*c.open)();
        ASSERT_EQ(alerts.requests.size(), 1u);
        EXPECT_EQ(alerts.requests[0].message, QStringLiteral("The address could not be opened"));
        EXPECT_TRUE(alerts.requests[0].informativeText.endsWith(u'\n' + c.url.toString()))
            << alerts.requests[0].informativeText.toStdString();
    }
    mv::UserDefaults::resetStandardForTesting();
}

} // namespace
