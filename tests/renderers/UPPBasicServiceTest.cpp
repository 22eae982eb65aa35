/*
 * Tests the SOAP layer of the UPnP services: escaping of action arguments, reading answers and
 * faults out of an envelope, and the request a service sends. The first two tests call static
 * helpers of UPPBasicService directly. The third drives a UPPAVTransportService against a
 * FakeUpnpPeer on the loopback, then reads back the POST the peer recorded. Results of an action
 * arrive through a callback run later from the event loop, so every check on them first waits for
 * that callback.
 */
#include "FakeUpnpPeer.h"

#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPBasicService.h"

#include "support/TestUtils.h"

#include <gtest/gtest.h>

namespace {

using mv::test::FakeUpnpPeer;

// A bare '&' becomes '&amp;', while a complete '&amp;', '&lt;' or '&gt;' is left as it is. Quotes
// and apostrophes become '&quot;' and '&apos;'. Numeric '&#38;' and '&nbsp;' are not kept as
// entities here, so their ampersand is escaped: '&#38;' becomes '&amp;#38;'.
TEST(UPPBasicService, EscapesArgumentsWithoutEscapingEntitiesTwice)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"a &amp; b", "a &amp; b"},
        {"&lt;DIDL-Lite xmlns=\"x\"&gt;", "&lt;DIDL-Lite xmlns=&quot;x&quot;&gt;"},
        {"<b>'q'</b>", "&lt;b&gt;&apos;q&apos;&lt;/b&gt;"},
        {"&#38; &nbsp;", "&amp;#38; &amp;nbsp;"},
        {"http://h/a?x=1&y=2", "http://h/a?x=1&amp;y=2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UPPBasicService::escapeArgument(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// The same error object is reused across the calls below, so each check only holds if every
// parseResponse call overwrites the kind and code left by the previous one.
TEST(UPPBasicService, ReadsAnswersAndFaults)
{
    UPPError error;
    const QVariantMap answer = UPPBasicService::parseResponse(
        "GetPositionInfo", 200,
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<Track>1</Track><TrackDuration>0:00:10</TrackDuration><RelTime>0:00:07</RelTime>"
        "</u:GetPositionInfoResponse></s:Body></s:Envelope>",
        &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(answer.value("RelTime").toString(), "0:00:07");
    EXPECT_EQ(answer.value("TrackDuration").toString(), "0:00:10");

    // A 500 answer that carries a SOAP Fault gives a UPnP error. Its code is taken from errorCode
    // (701), and the HTTP status is kept beside it.
    UPPBasicService::parseResponse(
        "Pause", 500,
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode>"
        "<errorDescription>Transition not "
        "available</errorDescription></UPnPError></detail></s:Fault></s:Body>"
        "</s:Envelope>",
        &error);
    EXPECT_EQ(error.kind, UPPError::UPnP);
    EXPECT_EQ(error.code, 701);
    EXPECT_EQ(error.httpStatus, 500);

    // A status other than 200 with a body that is no envelope reports the status itself as the
    // code. A 200 whose body is XML but not an envelope is a parse error instead.
    UPPBasicService::parseResponse("Play", 404, "not found", &error);
    EXPECT_EQ(error.kind, UPPError::HttpStatus);
    EXPECT_EQ(error.code, 404);
    UPPBasicService::parseResponse("Play", 200, "<x/>", &error);
    EXPECT_EQ(error.kind, UPPError::Parse);
}

TEST(UPPBasicService, SendsActionsWithTheirArgumentsInOrder)
{
    FakeUpnpPeer renderer;
    renderer.setReply("POST", "/ctl",
                      {200,
                       {},
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                       "<u:SetAVTransportURIResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"
                       "</s:Body></s:Envelope>"});
    UPPAVTransportService service("urn:schemas-upnp-org:service:AVTransport:1",
                                  renderer.url("127.0.0.1", "/ctl"), renderer.url("127.0.0.1", "/evt"),
                                  "uuid:r::AVTransport", nullptr);
    std::optional<bool> success;
    // The space in the URI is sent as it is and its '&' is escaped. The metadata is already
    // escaped and goes out unchanged, as the expected body below shows.
    service.setAVTransportURI("0", "http://127.0.0.1:1/a b&c.mp4", "&lt;DIDL-Lite&gt;",
                              [&](bool ok, const UPPError&) { success = ok; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return success.has_value(); }));
    EXPECT_TRUE(*success);
    const mv::HttpRequest request = renderer.requests("POST").first();
    EXPECT_EQ(request.header("SOAPACTION"),
              "\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"");
    EXPECT_TRUE(request.header("Content-Type").startsWith("text/xml"));
    const QByteArray body = request.body();
    EXPECT_TRUE(
        body.contains("<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                      "<InstanceID>0</InstanceID><CurrentURI>http://127.0.0.1:1/a b&amp;c.mp4</CurrentURI>"
                      "<CurrentURIMetaData>&lt;DIDL-Lite&gt;</CurrentURIMetaData></u:SetAVTransportURI>"))
        << body.toStdString();

    // A refused connection is an error, reported once.
    UPPAVTransportService gone("urn:schemas-upnp-org:service:AVTransport:1", QUrl("http://127.0.0.1:1/ctl"),
                               QUrl(), "x", nullptr);
    int calls = 0;
    UPPError error;
    gone.play("0", "1", [&](bool, const UPPError& e) {
        ++calls;
        error = e;
    });
    // Port 1 on the loopback refuses the connection, so the failure comes from the transport and
    // not from a SOAP answer.
    ASSERT_TRUE(mv::test::waitUntil([&] { return calls == 1; }));
    EXPECT_TRUE(error.isError());
}

} // namespace
