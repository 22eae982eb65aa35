#pragma once

// The inner half of a test against a real renderer (gmediarender), run in the client namespace
// that the outer test's GMediaRenderPeer made: it finds the renderer there by SSDP, serves files to
// it from a file server of its own and counts the ends of playback reported.

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/MVFileServer.h"
#include "platform/UserDefaults.h"
#include "renderers/DlnaSender.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "DlnaLostTargetHost.h"
#include "support/TestUtils.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

class GMediaRenderInnerTest : public ::testing::Test
{
protected:
    // innerFlag: the environment variable the outer test sets for its inner runs; outerTest names it
    // in the skip message of a run outside the namespace.
    GMediaRenderInnerTest(const char* innerFlag, const char* clientInterface, const char* outerTest)
        : m_innerFlag(innerFlag), m_clientInterface(clientInterface), m_outerTest(outerTest)
    {}

    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet(m_innerFlag))
            GTEST_SKIP() << "runs inside the client namespace of " << m_outerTest;
        MVUserDefaults::store().setBool("UseNativePlayback", true);
        discovery.setEventSubscriptionManager(&subscriptions);
        discovery.setPreferredInterfaceProvider([this] { return QString::fromLatin1(m_clientInterface); });
        discovery.addBrowserObserver(&observer);
        bool found = false;
        for (int attempt = 0; attempt < 15 && !found; ++attempt) {
            discovery.startBrowsingForServices("urn:schemas-upnp-org:device:MediaRenderer:1");
            found = mv::test::waitUntil([&] { return !observer.found.isEmpty(); }, std::chrono::seconds(2));
        }
        ASSERT_TRUE(found) << "the renderer did not answer";
        renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(discovery.availableDevices().first());
        ASSERT_TRUE(renderer);
        ASSERT_TRUE(fileServer.start(0)) << fileServer.errorString().toStdString();
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr,
            [this](const mv::Notification&) { ++finished; });
    }
    void TearDown() override
    {
        if (sender)
            sender->stopPlayback();
        discovery.removeBrowserObserver(&observer);
        discovery.stopBrowsingForServices();
    }

    // A new sender for the renderer, its files served by the file server.
    void makeSender()
    {
        sender = std::make_shared<DlnaSender>(renderer);
        host.serveFile = [this](const QString& path, const QString& mime, const QString& subtitle) {
            return fileServer.serveFileAtPath(path, mime, subtitle);
        };
        host.filePort = [this] { return fileServer.listeningPort(); };
        sender->setHost(&host);
        sender->setEventSubscriptionManager(&subscriptions);
        host.current = sender.get();
        host.sender = sender.get();
    }
    void play(const QString& path)
    {
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        sender->play(QUrl::fromLocalFile(path), 0);
    }
    QString transportState()
    {
        QString state;
        bool answered = false;
        renderer->avTransportService()->getTransportInfo(
            "0", [&](const QVariantMap& response, const UPPError&) {
                state = response.value("CurrentTransportState").toString();
                answered = true;
            });
        mv::test::waitUntil([&] { return answered; }, std::chrono::seconds(10));
        return state;
    }

    // Whether the renderer's GStreamer has a plugin (HLS: libgsthls.so of plugins-bad; H.264 and
    // AAC: libgstlibav.so).
    static bool rendererHasPlugin(const char* file)
    {
        for (const char* folder : {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0",
                                   "/usr/lib/aarch64-linux-gnu/gstreamer-1.0", "/usr/lib/gstreamer-1.0"}) {
            if (QFile::exists(QStringLiteral("%1/%2").arg(QLatin1String(folder), QLatin1String(file))))
                return true;
        }
        return false;
    }

private:
    struct DiscoveryObserver : UPPDiscoveryDelegate
    {
        QList<std::shared_ptr<UPPBasicDevice>> found;
        void discoveryDidFindDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>& device) override
        {
            found.append(device);
        }
        void discoveryDidRemoveDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>&) override {}
    };

    const char* m_innerFlag;
    const char* m_clientInterface;
    const char* m_outerTest;

protected:
    QTemporaryDir folder;
    UPPEventSubscriptionManager subscriptions;
    UPPDiscovery discovery;
    DiscoveryObserver observer;
    std::shared_ptr<UPPMediaRendererDevice> renderer;
    MVFileServer fileServer;
    mv::test::CallLog log;
    DlnaLostTargetHost host{log};
    std::shared_ptr<DlnaSender> sender;
    int finished = 0;
    mv::ObserverToken finishedObserver;
};
