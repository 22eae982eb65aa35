// A VBR MP3 without its header frame, whose length the probe estimates from its first frames (far
// too long), played to its end on a real renderer (gmediarender): the renderer's own length for our
// track is the item's, so the item has finished. The renderer runs in a network namespace of its
// own, joined to the test's by a veth link.

#include "media/ZRHLSMedia.h"

#include "../media/MediaFixtures.h"
#include "GMediaRenderInnerTest.h"
#include "support/GMediaRenderPeer.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr const char* kInnerFlag = "MIRVANE_DLNA_VBR_END_INNER";
constexpr const char* kClientInterface = "mvvc0";
constexpr int kSeconds = 20;

TEST(DlnaVbrEndPeer, AVbrFilePlayedOutOnGMediaRenderIsFinished)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());

    mv::test::GMediaRenderPeer network({.tag = "vb",
                                        .clientInterface = kClientInterface,
                                        .peerInterface = "mvvr0",
                                        .clientAddress = "10.91.0.1",
                                        .peerAddress = "10.91.0.2"});
    const QString failure = network.setUp();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());

    QProcessEnvironment environment;
    environment.insert(kInnerFlag, "1");
    const auto run = network.runInnerOnFreshRenderer(QStringLiteral("DlnaVbrEndPeerInner.*"),
                                                     scratch.filePath(QStringLiteral("vbr-end")), environment,
                                                     nullptr, 240000);
    mv::test::GMediaRenderPeer::expectInnerPassed(run);
}

// ---- Inner case (client namespace)

class DlnaVbrEndPeerInner : public GMediaRenderInnerTest
{
protected:
    DlnaVbrEndPeerInner() : GMediaRenderInnerTest(kInnerFlag, kClientInterface, "DlnaVbrEndPeer") {}
};

TEST_F(DlnaVbrEndPeerInner, TheRenderersOwnLengthEndsTheItem)
{
    // Two silent seconds first: the probe's estimate from the first frames' bit rate is far off
    // (about 78 s). The renderer's own estimate, from the frames it has read, comes near the real
    // length within the first half, so the end does not hang on how late the last position came.
    const QString path = folder.path() + QStringLiteral("/vbr.mp3");
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(
        {"-f", "lavfi", "-i",
         QStringLiteral("anoisesrc=d=%1:a=0.5,volume='if(lt(t,2),0,1)':eval=frame").arg(kSeconds), "-c:a",
         "libmp3lame", "-q:a", "0", "-write_xing", "0", path}));
    makeSender();
    play(path);
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return sender->currentPosition() >= 2 || !log.starting("host.alert").isEmpty(); },
        std::chrono::seconds(60)));
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    ASSERT_TRUE(sender->streamingMedia());
    ASSERT_GT(sender->streamingMedia()->duration(), 1.5 * kSeconds) << "the probe estimated it right";

    // It plays out: the end comes from the renderer, as a finish.
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0 || log.count("host.stopPlayback") > 0; },
                                    std::chrono::seconds(3 * kSeconds)));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
    EXPECT_NEAR(host.item->length(), kSeconds, 1);
}

} // namespace
