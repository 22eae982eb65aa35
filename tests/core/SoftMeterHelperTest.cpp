/*
 * Checks how SoftMeterHelper loads an analytics library and forwards calls to it. The tests use a
 * library built for them (MV_SOFTMETER_TEST_LIBRARY) that writes each call it receives into a text
 * record, and RecordedCalls opens that same library to read the record and clear it. The first two
 * tests cover the ways creation fails: a missing file, a file that is not a library, a bare name,
 * and a library with an entry point missing. The fixture loads the test library with a settings
 * file of its own and empties the record, so each later test sees only its own calls. Those tests
 * check how starting follows the user's statistics setting, and that events from a sender and from
 * the program hooks reach the library in order.
 */
#include "core/SoftMeterHelper.h"

#include "base/MVUserDefaults.h"
#include "core/ProgramSystemHooks.h"
#include "media/ZRHLSMedia.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "core/SenderFakes.h"

using mv::SoftMeterHelper;
using mv::test::CallLog;
using mv::test::FakeDeviceSender;
using mv::test::FakeSenderHost;

namespace {

// The calls the test library recorded. Opening it again gives the handle the helper holds, so
// both see the same record.
class RecordedCalls
{
public:
    // dlopen on a library that is already loaded returns the same handle and raises its reference
    // count, so the record read here is the one the helper writes to. Clearing at construction
    // makes the record start empty.
    RecordedCalls() : m_handle(::dlopen(MV_SOFTMETER_TEST_LIBRARY, RTLD_LAZY | RTLD_LOCAL)) { reset(); }
    ~RecordedCalls()
    {
        // The handle is null when the library could not be opened, and then there is nothing to
        // close.
        if (m_handle)
            ::dlclose(m_handle);
    }
    QStringList take()
    {
        // The symbol is looked up on each call. The library returns its calls as one text with a
        // newline after each, and SkipEmptyParts drops the empty piece after the last newline, so
        // an empty record gives an empty list.
        auto calls = reinterpret_cast<const char* (*)()>(::dlsym(m_handle, "softMeterTestRecordedCalls"));
        const QStringList lines = QString::fromUtf8(calls()).split(u'\n', Qt::SkipEmptyParts);
        // Clearing after each read makes every take() return only the calls made since the
        // previous one.
        reset();
        return lines;
    }

private:
    void reset() { reinterpret_cast<void (*)()>(::dlsym(m_handle, "softMeterTestReset"))(); }
    void* m_handle;
};

// A sender host whose analytics are the wrapper around the test library.
class AnalyticsSenderHost : public FakeSenderHost
{
public:
    // Analytics are replaced so that the sender's events go to the helper, and through it into the
    // test library, rather than to RecordingAnalytics.
    AnalyticsSenderHost(CallLog& log, mv::AnalyticsInterface* analytics)
        : FakeSenderHost(log), m_analytics(analytics)
    {}
    mv::AnalyticsInterface* analytics() const override { return m_analytics; }

private:
    mv::AnalyticsInterface* m_analytics;
};

// A missing library must be reported on stdout as a single line with the path, and nothing may go
// to stderr.
TEST(SoftMeterHelperTest, WithoutTheLibraryThereIsNoHelperAndTheLoaderSaysWhy)
{
    // Absent, as in most installs: one plain line, no error.
    const QString missing = QStringLiteral("/nonexistent/lib/mirvane/libSoftMeter.so");
    // Both streams are captured, so the test can tell which stream the missing-library message
    // went to.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(SoftMeterHelper::create(missing), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()),
              QStringLiteral("[libSoftMeter] No analytics library at %1: analytics are off.\n").arg(missing));

    // Present but not loadable: the loader's error.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString broken = folder.filePath(QStringLiteral("libSoftMeter.so"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a library\n");
    file.close();
    // The file exists but holds text, so dlopen itself fails and the loader reports the failure on
    // stderr.
    testing::internal::CaptureStderr();
    const auto helper = SoftMeterHelper::create(broken);
    const QStringList lines =
        QString::fromStdString(testing::internal::GetCapturedStderr()).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(helper, nullptr);
    // Two lines, not one more per entry point: they come at every start.
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    // The first line carries the dlopen error text after the path. Only its start is compared
    // because the rest comes from the system loader.
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("#9312a Error during dlopen(") + broken + QStringLiteral("): ")));
    EXPECT_EQ(lines[1], QStringLiteral("#7524: failed to load dynamic library: ") + broken);

    // A bare name is never looked up along the search path, even when a library of that name is
    // loadable there.
    testing::internal::CaptureStderr();
    // libc.so.6 is normally loadable through the search path, so returning null here shows that
    // create rejects the name because it is not an absolute path, not because no such library
    // exists.
    EXPECT_EQ(SoftMeterHelper::create(QStringLiteral("libc.so.6")), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not an absolute path"), std::string::npos);

    // The program's own path is absolute and inside its install.
    EXPECT_TRUE(
        SoftMeterHelper::defaultLibraryPath().endsWith(QStringLiteral("/lib/mirvane/libSoftMeter.so")));
    // The default path must be absolute; otherwise create would reject it as it rejects the bare
    // name above.
    EXPECT_TRUE(SoftMeterHelper::defaultLibraryPath().startsWith(u'/'));

    // The hooks do nothing without a helper, and add no line of failure at start: the loader
    // has said why there is none.
    mv::ProgramSystemHooks hooks;
    // initializeAnalytics runs before the capture starts, so whatever it prints is outside the
    // check. Only start, the driver event and stop must print nothing.
    hooks.initializeAnalytics();
    testing::internal::CaptureStdout();
    hooks.startAnalytics();
    hooks.audioDriverUpdateAccepted();
    hooks.stopAnalytics();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The partial library lacks sendException. Creation fails and names only the missing entry point;
// the absence of [sendEvent] shows that entry points that are present are not reported.
TEST(SoftMeterHelperTest, ALibraryLackingOneEntryPointIsNotUsed)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(SoftMeterHelper::create(QStringLiteral(MV_SOFTMETER_PARTIAL_LIBRARY)), nullptr);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("#9771a: did not find a function [sendException]"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[sendEvent]"), std::string::npos) << errors;
}

class SoftMeterHelperWithLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets its own settings file in its own temporary folder, so the statistics
        // setting changed below does not leak into other tests.
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath(QStringLiteral("settings.json")));
        helper = SoftMeterHelper::create(QStringLiteral(MV_SOFTMETER_TEST_LIBRARY));
        ASSERT_NE(helper, nullptr);
        // Creating the helper may have recorded calls; they are discarded so each test checks only
        // what it causes itself.
        recorded.take();
    }
    // Restores the default settings store once the temporary folder's file is no longer used.
    void TearDown() override { mv::UserDefaults::resetStandardForTesting(); }

    QTemporaryDir m_dir;
    RecordedCalls recorded;
    std::unique_ptr<SoftMeterHelper> helper;
};

// Calling start on the bare helper returns false and records nothing. The start below goes through
// the hooks after initializeAnalytics.
TEST_F(SoftMeterHelperWithLibraryTest, StartHandsOverTheAttributesAndTheUsersSetting)
{
    EXPECT_FALSE(helper->start()) << "no property identifier yet";
    EXPECT_TRUE(recorded.take().isEmpty());

    mv::ProgramSystemHooks hooks;
    hooks.setAnalytics(helper.get());
    hooks.initializeAnalytics();
    MVUserDefaults::setAllowsSendStatistics(false);
    testing::internal::CaptureStdout();
    hooks.startAnalytics();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the beginning, so this checks that the output starts
    // with the success line.
    EXPECT_EQ(out.rfind("[libSoftMeter] Initialized successfully", 0), 0u) << out;
    EXPECT_NE(out.find("enabled: NO"), std::string::npos) << out;
    const QString version = SoftMeterHelper::programVersion();
    // The user said no: the library is told so, and nothing turns it back on.
    EXPECT_EQ(recorded.take(),
              QStringList{QStringLiteral("start \"%1\" \"%2\" \"site\" \"UA-381907264-5\" disabled")
                              .arg(helper->appName(), version)});

    // The setting is changed back between a stop and a new start; the restart's line ending in "
    // enabled" shows that each start reads the setting again.
    MVUserDefaults::setAllowsSendStatistics(true);
    testing::internal::CaptureStdout();
    hooks.stopAnalytics();
    hooks.startAnalytics();
    testing::internal::GetCapturedStdout();
    const QStringList restarted = recorded.take();
    // Exactly two calls: the stop, then the new start. The start's other arguments are already
    // checked above.
    ASSERT_EQ(restarted.size(), 2);
    EXPECT_EQ(restarted[0], "stop");
    EXPECT_TRUE(restarted[1].endsWith(QStringLiteral(" enabled")));
}

// An event without an action is dropped before it reaches the library. An empty label is passed on
// as null, as the record's null shows.
TEST_F(SoftMeterHelperWithLibraryTest, EventsOfAPlayAMirroringSessionAndADriverUpdateReachTheLibrary)
{
    helper->sendEvent(QString(), QStringLiteral("label"), 1); // no action: dropped
    helper->sendEvent(QStringLiteral("NoLabel"), QString(), 3);
    EXPECT_EQ(recorded.take(), QStringList{"event \"NoLabel\" null 3"});

    CallLog log;
    AnalyticsSenderHost host(log, helper.get());
    QTemporaryDir dir;
    auto sender = std::make_shared<FakeDeviceSender>(log, MVDeviceTypeDlna, QStringLiteral("Living Room"));
    sender->setHost(&host);
    host.current = sender.get();
    auto media = std::make_shared<ZRHLSMedia>(dir.filePath(QStringLiteral("Film.mp4")));
    // The duration 61.2 reaches the file-type event as the integer 61.
    media->setDuration(61.2f);
    sender->setStreamingMedia(media);
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(dir.filePath(QStringLiteral("Film.mp4"))));
    // The start of a file stream sends three events in this order: the device type, the file type
    // with the duration as its value, and the model, which is recorded as Unknown for this sender.
    sender->sendGAEventOnStartStreaming();
    EXPECT_EQ(recorded.take(), QStringList({"event \"StreamFileToDeviceType\" \"dlna\" 1",
                                            "event \"StreamToDlnaFileType\" \"mp4\" 61",
                                            "event \"StreamFileToDlnaModel\" \"Unknown\" 1"}));

    sender->sendGAEventOnStartMirroring();
    sender->setSessionDuration(1000);
    // The mirroring start event carries 0. At the stop, the session duration 1000 is sent as it is
    // in StreamDesktopDuration, and as the from15To40Min label in MirrorToDlnaDuration.
    sender->sendGAEventOnStopMirroring();
    EXPECT_EQ(recorded.take(), QStringList({"event \"StreamDesktopToDeviceType\" \"dlna\" 0",
                                            "event \"StreamDesktopDuration\" \"dlna\" 1000",
                                            "event \"MirrorToDlnaDuration\" \"from15To40Min\" 1"}));

    mv::ProgramSystemHooks hooks;
    hooks.setAnalytics(helper.get());
    // The driver update event goes through the hooks to the same helper and carries no label.
    hooks.audioDriverUpdateAccepted();
    EXPECT_EQ(recorded.take(), QStringList{"event \"UpdateAudioDriver\" null 1"});
}

} // namespace
