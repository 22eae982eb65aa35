// The Roku External Control Protocol client: its wire texts, the player-state reader, and the
// requests as a player on the loopback network receives them.

#include "FakeUpnpPeer.h"

#include "renderers/ECPMediaPlayerStateParser.h"
#include "renderers/UPPRokuDevice.h"

#include "support/TestUtils.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

using mv::test::FakeUpnpPeer;

TEST(RokuEcpWire, CommandUrlsJoinTheBaseWithOneSlash)
{
    // Both spellings of the base, with and without a trailing slash, must give exactly one slash
    // before the command path, so the join cannot simply concatenate.
    for (const char* base : {"http://10.0.0.7:8060/", "http://10.0.0.7:8060"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(UPPRokuDevice::commandURL(QUrl(base), "keypress/Play").toString(),
                  "http://10.0.0.7:8060/keypress/Play");
        EXPECT_EQ(UPPRokuDevice::commandURL(QUrl(base), "query/media-player").toString(),
                  "http://10.0.0.7:8060/query/media-player");
    }
    // A launch's query survives the URL (QUrl writes "%2E" as ".", which means the same).
    const QString launch =
        UPPRokuDevice::launchCommand("http://10.0.0.5:49152/", {{"title", "A&b"}}, "mp4", true);
    const QUrlQuery query(UPPRokuDevice::commandURL(QUrl("http://10.0.0.7:8060/"), launch));
    EXPECT_EQ(query.queryItemValue("u", QUrl::FullyDecoded), "http://10.0.0.5:49152/");
    // Read with the default decoding, because the parentheses of "(null)" are compared as they
    // come back from the query, not fully decoded.
    EXPECT_EQ(query.queryItemValue("k"), "(null)");
    EXPECT_EQ(query.queryItemValue("videoName", QUrl::FullyDecoded), "A&b");
}

// Even the characters URLs usually leave alone ("-", ".", "_", "~") are escaped, so the rule is
// simply letters and digits.
TEST(RokuEcpWire, UrlEncodeKeepsOnlyLettersAndDigits)
{
    const struct
    {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"http://10.0.0.5:49152/", "http%3A%2F%2F10%2E0%2E0%2E5%3A49152%2F"},
        {"Tom & Jerry", "Tom%20%26%20Jerry"},
        {"Café", "Caf%C3%A9"},
        {"a-b.c_d~e+f", "a%2Db%2Ec%5Fd%7Ee%2Bf"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UPPRokuDevice::urlEncode(QString::fromUtf8(c.text)), c.encoded) << c.text;
}

// Each case pins the whole query text, so the order of the parameters is part of what is checked,
// not just their values.
TEST(RokuEcpWire, LaunchQueries)
{
    const QString url = "http://10.0.0.5:49152/";
    const QString encodedUrl = "http%3A%2F%2F10%2E0%2E0%2E5%3A49152%2F";
    // Video launches send t=v with videoName and videoFormat; audio launches send t=a with song,
    // artist, album, format and album-art fields.
    const struct
    {
        const char* name;
        QVariantMap metadata;
        const char* format;
        bool video;
        QString query;
    } cases[] = {
        {"video",
         {{"title", "Tom & Jerry"}},
         "mp4",
         true,
         "t=v&u=" + encodedUrl + "&k=(null)&videoName=Tom%20%26%20Jerry&videoFormat=mp4"},
        {"video without a title key",
         {},
         "hls",
         true,
         "t=v&u=" + encodedUrl + "&k=(null)&videoName=Mirvane&videoFormat=hls"},
        {"video with an empty title and no format",
         {{"title", ""}},
         "",
         true,
         "t=v&u=" + encodedUrl + "&k=(null)&videoName=&videoFormat="},
        // An odd extension cannot break the query.
        {"video with an odd format",
         {{"title", "x"}},
         "m&v#",
         true,
         "t=v&u=" + encodedUrl + "&k=(null)&videoName=x&videoFormat=m%26v%23"},
        {"audio without artist",
         {{"title", "Café"}, {"album", "B"}},
         "mp3",
         false,
         "t=a&u=" + encodedUrl +
             "&k=(null)&songname=Caf%C3%A9&artistname=(null)&albumname=B&songformat=mp3&albumarturl=(null)"},
        {"audio with everything",
         {{"title", "S"}, {"artist", "A"}, {"album", "B"}, {"albumarturl", "http://h/a.jpg"}},
         "m4a",
         false,
         "t=a&u=" + encodedUrl +
             "&k=(null)&songname=S&artistname=A&albumname=B&songformat=m4a&albumarturl=http%3A%2F%2Fh%2Fa%"
             "2Ejpg"},
    };
    // The command text is the channel input path plus "?" plus the encoded query.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString command = UPPRokuDevice::launchCommand(url, c.metadata, c.format, c.video);
        EXPECT_EQ(command, "input/15985?" + c.query);
        // Every launch names the stream third as k=(null).
        EXPECT_EQ(command.section('?', 1).split('&').value(2), "k=(null)");
    }
    // Passing false for the direction flag gives direction=backward, and the 30 is carried through
    // unchanged as duration.
    EXPECT_EQ(UPPRokuDevice::seekCommand(false, 30),
              "input/15985?id=8&type=transport&command=seek&direction=backward&duration=30");
}

// The parser collects the attributes and child elements of every player element into a flat map,
// with the plugin element becoming a nested map of its id and name.
TEST(RokuEcpStateParser, ReadsThePlayerElements)
{
    const QVariantMap plugin{{"id", "15985"}, {"name", "Mirvane"}};
    const struct
    {
        const char* name;
        QByteArray xml;
        QVariantMap state;
    } cases[] = {
        {"paused with position",
         R"(<?xml version="1.0"?><player error="false" state="pause"><plugin id="15985" name="Mirvane"/>)"
         R"(<position>12345 ms</position><duration>60000 ms</duration></player>)",
         {{"state", "pause"},
          {"error", "false"},
          {"plugin", plugin},
          {"position", "12345 ms"},
          {"duration", "60000 ms"}}},
        {"no player", "<other state=\"play\"/>", {}},
        {"empty position text",
         "<player state=\"buffer\"><position></position></player>",
         {{"state", "buffer"}}},
        {"a later player overwrites only what it has",
         "<root><player state=\"play\"><position>1 ms</position></player>"
         "<player state=\"close\"><duration>9 ms</duration></player></root>",
         {{"state", "close"}, {"position", "1 ms"}, {"duration", "9 ms"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ECPMediaPlayerStateParser::parse(c.xml);
        EXPECT_FALSE(result.error) << result.error.description.toStdString();
        ASSERT_TRUE(result.state);
        EXPECT_EQ(*result.state, c.state);
    }
}

// Kinds are checked exactly, so an oversized body must be reported as TooLarge and not as a
// generic Parse failure.
TEST(RokuEcpStateParser, RefusesWhatIsNotPlainXml)
{
    // An empty answer is no state and no error.
    const auto empty = ECPMediaPlayerStateParser::parse({});
    EXPECT_FALSE(empty.state);
    EXPECT_FALSE(empty.error);

    // Nested entities would expand to 10 × 10 × 6 = 600 characters. The expansion is small, yet a
    // Parse error is expected rather than TooLarge, so the declarations themselves are refused.
    const QByteArray bomb =
        R"(<?xml version="1.0"?><!DOCTYPE player [<!ENTITY a "aaaaaaaaaa">)"
        R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;">]>)"
        R"(<player state="&c;"/>)";
    const struct
    {
        const char* name;
        QByteArray data;
        UPPError::Kind kind;
    } cases[] = {
        {"not XML", "state=play", UPPError::Parse},
        {"entity bomb", bomb, UPPError::Parse},
        {"too large",
         "<player state=\"play\">" + QByteArray(ECPMediaPlayerStateParser::kMaxSize, ' ') + "</player>",
         UPPError::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ECPMediaPlayerStateParser::parse(c.data);
        EXPECT_FALSE(result.state);
        EXPECT_EQ(result.error.kind, c.kind);
    }
}

class RokuEcpClientTest : public ::testing::Test
{
protected:
    // The device is created from the Roku player URN and points at the fake peer on loopback, so
    // every command goes to the responders set in each test.
    void SetUp() override
    {
        device = UPPRokuDevice::deviceWithURN("urn:roku-com:device:player:1-0", peer.url("127.0.0.1", "/"));
    }

    FakeUpnpPeer peer;
    std::shared_ptr<UPPRokuDevice> device;
};

TEST_F(RokuEcpClientTest, CommandsArePostsWithoutBodyAndFailuresCarryTheStatus)
{
    // Only the Home key is answered with 403; the other commands get 200, so exactly one
    // completion should report a failure.
    peer.setResponder("POST", [](const mv::HttpRequest& request) {
        return FakeUpnpPeer::Reply{request.path() == "/keypress/Home" ? 403 : 200, {}, {}};
    });
    std::vector<std::pair<bool, UPPError>> results;
    auto record = [&](bool ok, const UPPError& error) { results.emplace_back(ok, error); };
    // The three commands are expected to reach the three paths checked below: the Play key, the
    // channel input for the launch, and the Home key.
    device->togglePlayPauseWithCompletionHandler(record);
    device->playVideoWithURL("http://10.0.0.5:1/", "T", "mp4", record);
    device->stopPlaybackWithCompletionHandler(record);
    // Completions arrive asynchronously, so the test waits until all three handlers have recorded
    // a result.
    ASSERT_TRUE(mv::test::waitUntil([&] { return results.size() == 3; }));

    const auto posts = peer.requests("POST");
    ASSERT_EQ(posts.size(), 3);
    QStringList paths;
    for (const auto& post : posts) {
        paths << post.path();
        EXPECT_TRUE(post.body().isEmpty());
    }
    // Sorted because the three requests may reach the peer in any order.
    paths.sort();
    EXPECT_EQ(paths, QStringList({"/input/15985", "/keypress/Home", "/keypress/Play"}));
    int failures = 0;
    for (const auto& [ok, error] : results) {
        if (ok)
            continue;
        ++failures;
        // A 403 answer to a command is classified as the limited-mode error.
        EXPECT_TRUE(UPPRokuDevice::isLimitedModeError(error));
    }
    EXPECT_EQ(failures, 1);
}

TEST_F(RokuEcpClientTest, StateQueryAnswersTheParsedPlayerOrNothing)
{
    QByteArray body =
        "<player state=\"play\"><position>500 ms</position><duration>1000 ms</duration></player>";
    int status = 200;
    peer.setResponder("GET", [&](const mv::HttpRequest& request) {
        EXPECT_EQ(request.path(), "/query/media-player");
        return FakeUpnpPeer::Reply{status, {}, body};
    });
    // Each call issues one state query and waits for its completion. If the wait times out, an
    // empty pair is returned so the caller's checks fail instead of reading an unset optional.
    const auto ask = [&] {
        std::optional<std::pair<std::optional<QVariantMap>, UPPError>> answer;
        device->getPlaybackInfoWithCompletionHandler(
            [&](const std::optional<QVariantMap>& state, const UPPError& error) {
                answer.emplace(state, error);
            });
        EXPECT_TRUE(mv::test::waitUntil([&] { return answer.has_value(); }));
        return answer.value_or(std::pair<std::optional<QVariantMap>, UPPError>{});
    };
    auto [state, error] = ask();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->value("position"), "500 ms");

    // An empty body with status 200 gives neither a state nor an error, matching what the parser
    // does with empty input.
    body.clear();
    std::tie(state, error) = ask();
    EXPECT_FALSE(state);
    EXPECT_FALSE(error);

    // A 500 status gives no state, and the error keeps the HTTP status for the caller.
    status = 500;
    std::tie(state, error) = ask();
    EXPECT_FALSE(state);
    EXPECT_EQ(error.httpStatus, 500);
}

} // namespace
