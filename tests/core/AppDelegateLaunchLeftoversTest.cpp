// The launch deletes what the last run's quit left of its background removals.

#include "base/MVFileManagerAdditions.h"
#include "core/AppDelegate.h"
#include "core/StreamingControl.h"
#include "platform/UserDefaults.h"

#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The leftover is planted before the controller exists, as the last run's quit would have left it,
// so only the launch can be what removes it.
TEST(AppDelegateLaunch, RemovalsAQuitCutShortAreFinishedInTheBackground)
{
    QTemporaryDir dir;
    mv::UserDefaults::resetStandardForTesting(dir.filePath(QStringLiteral("settings.json")));
    const QString data = MVFileManagerAdditions::appSupportDirectory();
    // The leftover holds a nested folder with a segment file in it, so removing only an empty
    // folder would not pass the wait below.
    const QString leftover = data + QStringLiteral("/.hls.removed-0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(QDir().mkpath(leftover + QStringLiteral("/stream/0")));
    QFile segment(leftover + QStringLiteral("/stream/0/1.ts"));
    ASSERT_TRUE(segment.open(QIODevice::WriteOnly));
    segment.close();
    {
        // The controller lives in this scope and is destroyed before the checks that follow, which
        // confirm that the app-support folder itself was kept.
        AppDelegate controller;
        mv::StreamingControl streaming{controller};
        AppDelegate::Services services;
        services.streaming = &streaming;
        controller.setServices(services);
        controller.applicationDidFinishLaunching({QStringLiteral("auto")});
        // waitUntil runs the event loop while it polls, because the removal happens in the
        // background and not inside the launch call.
        EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(leftover); }));
        controller.applicationWillTerminate();
    }
    EXPECT_TRUE(QFileInfo::exists(data));
    mv::UserDefaults::standard().removeObjectForKey(QStringLiteral("Playlist"));
    mv::UserDefaults::resetStandardForTesting();
}

} // namespace
