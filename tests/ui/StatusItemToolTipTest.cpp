/*
 * Checks the text the panel host puts on the status item tool tip. The first line always holds the
 * name, version and build given to setBundleInfo. The second line is a status chosen by the first
 * matching condition among streaming, sender state, mirroring, searching and found receivers. The
 * fixture gives the controller a fake popover that keeps the last tool tip and reports whether it
 * is shown, plus a device lister driven by one flag.
 */
#include "ui/AppDelegatePanelHost.h"

#include "base/PlaylistItem.h"
#include "core/AppDelegate.h"
#include "core/PopoverInterface.h"
#include "core/SenderFakes.h"
#include "platform/UserDefaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using mv::test::CallLog;
using mv::test::FakeDeviceSender;

// Keeps the last tool tip the status item was given.
class ToolTipPopover : public mv::PopoverInterface
{
public:
    void showStatusItem() override {}
    void setStatusItemImage(const QString&) override {}
    void setStatusItemToolTip(const QString& text) override { toolTip = text; }
    void setStatusItemHighlighted(bool) override {}
    bool isShown() const override { return shown; }
    void show() override { shown = true; }
    void close() override { shown = false; }
    void setRaisedLevel(bool) override {}

    bool shown = false;
    QString toolTip = QStringLiteral("(unset)");
};

class StatusItemToolTip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Points the standard user defaults at a file in the temporary directory, so the test
        // reads and writes no real settings; TearDown calls the same reset without a path.
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
        AppDelegate::Services services;
        services.popover = &popover;
        controller.setServices(services);
        host.setBundleInfo(QStringLiteral("Mirvane"), QStringLiteral("1.2"), QStringLiteral("345"));
        // Only the Roku query can report a receiver, and only while rokuFound is set, so that one
        // flag drives both the found and not-found cases.
        host.setDeviceLister([this](MVDeviceType type) {
            QList<mv::DeviceListEntry> entries;
            if (type == MVDeviceTypeRoku && rokuFound)
                entries.append(mv::DeviceListEntry{});
            return entries;
        });
    }
    void TearDown() override { mv::UserDefaults::resetStandardForTesting(); }

    QTemporaryDir m_dir;
    AppDelegate controller;
    ToolTipPopover popover;
    // Built from controller, so it must stay declared after controller.
    mv::AppDelegatePanelHost host{controller};
    bool rokuFound = false;
};

TEST_F(StatusItemToolTip, TellsTheStateFirstMatchFirst)
{
    CallLog log;
    auto sender = std::make_shared<FakeDeviceSender>(log, MVDeviceTypeChromecast, QStringLiteral("Den TV"));
    auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/media/Holiday.mkv"));
    item->setTitle(QStringLiteral("Holiday"));
    controller.setPlayingItem(item);

    struct Case
    {
        bool streaming;
        MVDeviceSenderState state;
        bool mirroring;
        bool looking;
        bool found;
        const char* status;
    };
    // Rows run in priority order. The fourth row shows that streaming wins even though nothing is
    // being looked for or found. The fifth row shows that a Playing sender state counts for
    // nothing once streaming is off, and looking decides instead.
    const Case cases[] = {
        {true, MVDeviceSenderStatePlaying, false, true, true, "Streaming Holiday to Den TV"},
        {true, MVDeviceSenderStatePlaying, true, true, true, "Mirroring to Den TV"},
        {true, MVDeviceSenderStatePlayRequested, false, true, true, "Preparing to stream to Den TV…"},
        {true, MVDeviceSenderStatePresegmenting, true, false, false, "Preparing to stream to Den TV…"},
        {false, MVDeviceSenderStatePlaying, false, true, true, "Looking for receivers…"},
        {false, MVDeviceSenderStateStopped, false, false, true, "Ready to stream"},
        {false, MVDeviceSenderStateStopped, false, false, false, "No receivers found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        sender->setState(c.state);
        sender->setMirroring(c.mirroring);
        // The sender is attached only while streaming, so the non-streaming rows run with no
        // sender at all.
        controller.setDeviceSender(c.streaming ? sender : nullptr);
        controller.setStreamingActive(c.streaming);
        controller.setLookingForDevices(c.looking);
        rokuFound = c.found;
        host.updateMenuBarItemToolTip();
        EXPECT_EQ(popover.toolTip, QStringLiteral("Mirvane 1.2 (345)\n") + QString::fromUtf8(c.status));
    }
    controller.setStreamingActive(false);
}

TEST_F(StatusItemToolTip, IsRemovedWhileThePopoverIsOpen)
{
    popover.shown = true;
    host.updateMenuBarItemToolTip();
    EXPECT_TRUE(popover.toolTip.isEmpty());
    popover.shown = false;
    host.updateMenuBarItemToolTip();
    // With nothing streaming, looking or found, the status falls through to the last case in the
    // table above.
    EXPECT_EQ(popover.toolTip, QStringLiteral("Mirvane 1.2 (345)\nNo receivers found"));
}

} // namespace
