// The device menu's entries as the program lists them from discovery.

#include "ui/ProgramDeviceLists.h"
#include "core/AppDelegate.h"
#include "platform/UserDefaults.h"
#include "renderers/MVDiscoveryCoordinator.h"
#include "renderers/UPPDiscovery.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// An AirPlay receiver that asks for a password or for its on-screen code is listed as protected
// (the menu shows it with a lock).
TEST(ProgramDeviceLists, AirPlayProtectionReachesTheEntries)
{
    QTemporaryDir folder;
    mv::UserDefaults::resetStandardForTesting(folder.filePath("settings.json"));
    {
        AppDelegate controller;
        MVDiscoveryCoordinator discovery(controller);
        const struct
        {
            const char* name;
            bool password;
            bool passcode;
        } receivers[] = {{"Open", false, false}, {"Password", true, false}, {"Code", false, true}};
        for (const auto& receiver : receivers) {
            MVDiscoveredService service;
            service.name = QString::fromLatin1(receiver.name);
            service.primaryIPv4Address = QStringLiteral("10.0.0.%1").arg(service.name.size());
            service.port = 7000;
            service.passwordProtected = receiver.password;
            service.passcodeProtected = receiver.passcode;
            discovery.airPlayServiceDidAppear(service);
        }
        const mv::ProgramDeviceLists lists(&discovery, UPPDiscovery::sharedInstance());
        QStringList locked;
        for (const mv::DeviceListEntry& entry : lists.devices(MVDeviceTypeAirPlay)) {
            if (entry.passwordProtected)
                locked << entry.name;
        }
        EXPECT_EQ(locked, QStringList({"Password", "Code"}));
    }
    mv::UserDefaults::resetStandardForTesting();
}

} // namespace
