/*
 * Tests UPPDeviceParser, which turns a UPnP device description into device objects of the matching
 * class, along with the device and sender classes built on what it reads. Small builders assemble
 * the descriptions. description wraps devices in a root element, and device writes one device
 * whose friendly name is derived from its UDN. kService is an AVTransport entry whose relative
 * URLs resolve against kBase, the URL the description was fetched from. The cases cover which
 * devices are kept, how an announced UDN narrows the result, fallback names, the limits on
 * entities, hosts and size, and the round trip through a dictionary representation.
 */
#include "renderers/UPPDeviceParser.h"
#include "renderers/DlnaSender.h"
#include "renderers/RokuSender.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include <gtest/gtest.h>

namespace {

// A description in the form a renderer serves it; `devices` goes inside <root>.
QByteArray description(const QByteArray& devices)
{
    // The XML declaration ends with a newline; the entity test relies on it to find where to
    // insert a DOCTYPE.
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>" +
           devices + "</root>";
}

// The friendly name is the UDN plus " name", so device(..., "uuid:inner") is called "uuid:inner
// name", which a later check expects.
QByteArray device(const QByteArray& type, const QByteArray& udn, const QByteArray& inner = {})
{
    return "<device><deviceType>" + type + "</deviceType><friendlyName>" + udn + " name</friendlyName><UDN>" +
           udn + "</UDN>" + inner + "</device>";
}

const QByteArray kService = "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                            "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
                            "<SCPDURL>/upnp/rendertransportSCPD.xml</SCPDURL>"
                            "<controlURL>/upnp/control/rendertransport1</controlURL>"
                            "<eventSubURL>/upnp/event/rendertransport1</eventSubURL></service>";

const QUrl kBase("http://10.99.0.2:49494/description.xml");

TEST(UPPDeviceParser, ReadsTheDescriptionOfARenderer)
{
    const QByteArray xml = description(
        "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
        "<friendlyName>TestRenderer</friendlyName><manufacturer></manufacturer>"
        "<manufacturerURL>http://example.invalid/</manufacturerURL><modelDescription>Renderer</"
        "modelDescription>"
        "<modelName>Model</modelName><modelNumber>1</modelNumber><modelURL></modelURL>"
        "<UDN>uuid:GMediaRender-1_0-000-000-002</UDN>"
        "<iconList><icon><mimetype>image/png</mimetype><width>64</width><height>64</height><depth>24</depth>"
        "<url>/upnp/grender-64x64.png</url></icon></iconList>"
        "<serviceList>" +
        kService +
        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
        "<serviceId>x</serviceId><SCPDURL>/r.xml</SCPDURL><controlURL>/rc</controlURL></service>"
        "</serviceList><presentationURL/></device>");
    UPPError error;
    // Without an announced UDN, parse reads every kept device in the description; this one holds a
    // single renderer.
    const auto devices = UPPDeviceParser::parse(xml, kBase, &error);
    ASSERT_FALSE(error) << error.description.toStdString();
    ASSERT_EQ(devices.size(), 1);
    auto renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(devices.first());
    ASSERT_TRUE(renderer);
    EXPECT_EQ(renderer->friendlyName(), "TestRenderer");
    EXPECT_TRUE(renderer->manufacturer().isNull()); // empty counts as absent
    EXPECT_EQ(renderer->manufacturerURL(), QUrl("http://example.invalid/"));
    EXPECT_TRUE(renderer->modelURL().isEmpty());
    EXPECT_EQ(renderer->modelName(), "Model");
    EXPECT_TRUE(renderer->serialNumber().isNull());
    EXPECT_EQ(renderer->udn(), "uuid:GMediaRender-1_0-000-000-002");
    // No address appears in the description, so this value can only come from kBase's host.
    EXPECT_EQ(renderer->ipAddress(), "10.99.0.2");
    // The USN joins the UDN and the device type with "::", just as the service's USN below joins
    // it with the service type.
    EXPECT_EQ(renderer->usn(),
              "uuid:GMediaRender-1_0-000-000-002::urn:schemas-upnp-org:device:MediaRenderer:1");
    ASSERT_EQ(renderer->iconList().size(), 1);
    EXPECT_EQ(renderer->iconList().first().width, 64);
    EXPECT_EQ(renderer->iconList().first().url, "/upnp/grender-64x64.png");
    // The RenderingControl entry lacks eventSubURL and is left out.
    ASSERT_EQ(renderer->services().size(), 1);
    EXPECT_FALSE(renderer->renderingControlService());
    const auto transport = renderer->avTransportService();
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->controlURL(), QUrl("http://10.99.0.2:49494/upnp/control/rendertransport1"));
    EXPECT_EQ(transport->eventSubscriptionURL(), QUrl("http://10.99.0.2:49494/upnp/event/rendertransport1"));
    EXPECT_EQ(transport->uniqueServiceName(),
              "uuid:GMediaRender-1_0-000-000-002::urn:schemas-upnp-org:service:AVTransport:1");
    // A null manufacturer prints as "(null)", and the text opens with "DMR:" followed by the
    // friendly name.
    EXPECT_TRUE(renderer->toString().startsWith("DMR: TestRenderer\n\tmanufacturer: (null)\n\t"));
    EXPECT_TRUE(renderer->toString().endsWith("\n\tIP address: 10.99.0.2"));
}

TEST(UPPDeviceParser, KeepsRenderersAndRokuPlayersOnly)
{
    struct Case
    {
        const char* name;
        QByteArray xml;
        QStringList renderers;
        QStringList rokus;
        int errorCode;
    };
    const QByteArray renderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
    // Only the lowercase "urn:roku-com" type counts as a Roku player. A ":roku" suffix makes a
    // media server neither a Roku nor a renderer, and leaves a renderer a renderer. A well-formed
    // description with no kept device still sets an error code (3). Empty data is expected to give
    // code 2, while unfinished XML gives a parse error.
    const Case cases[] = {
        {"embedded renderer under another root",
         description(
             "<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><UDN>uuid:root</UDN>"
             "<deviceList>" +
             device(renderer, "uuid:inner") + "</deviceList></device>"),
         {"uuid:inner"},
         {},
         -1},
        {"roku player",
         description(device("urn:roku-com:device:player:1-0", "uuid:roku")),
         {},
         {"uuid:roku"},
         -1},
        {"capital R only", description(device("urn:Roku-com:device:player:1-0", "uuid:R")), {}, {}, 3},
        {"media server with roku",
         description(device("urn:schemas-upnp-org:device:MediaServer:1:roku", "uuid:s")),
         {},
         {},
         3},
        {"renderer with roku", description(device(renderer + ":roku", "uuid:both")), {"uuid:both"}, {}, -1},
        {"device without type", description("<device><UDN>uuid:none</UDN></device>"), {}, {}, 3},
        {"empty data", QByteArray(), {}, {}, 2},
        {"not XML", "<root><device>", {}, {}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UPPError error;
        const auto devices = UPPDeviceParser::parse(c.xml, kBase, &error);
        QStringList renderers, rokus;
        // The Roku cast is tried first, and the else keeps any device out of both lists at once.
        for (const auto& each : devices) {
            EXPECT_EQ(each->baseURL(), kBase);
            if (std::dynamic_pointer_cast<UPPRokuDevice>(each))
                rokus.append(each->udn());
            else if (std::dynamic_pointer_cast<UPPMediaRendererDevice>(each))
                renderers.append(each->udn());
        }
        EXPECT_EQ(renderers, c.renderers);
        EXPECT_EQ(rokus, c.rokus);
        // -1 and -2 are markers of this table: -1 means no error is expected, -2 a parse error
        // with any code. Any other value is compared with error.code.
        if (c.errorCode == -1)
            EXPECT_FALSE(error);
        else if (c.errorCode == -2)
            EXPECT_EQ(error.kind, UPPError::Parse);
        else
            EXPECT_EQ(error.code, c.errorCode);
    }
}

// With the UDN of the announcement that led to it, whatever the case of its letters, the device of
// that UDN (the root device or one embedded in it, in the lists of embedded devices at any depth
// searched) is read with the devices embedded in it; when no device searched carries it, the
// devices of the whole description are, a few at most.
TEST(UPPDeviceParser, TakesTheAnnouncedDeviceAndWhatItHoldsOrElseTheWholeDescription)
{
    // Basic devices serve only as containers here; no case expects one of them among the devices
    // returned.
    const QByteArray renderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
    const QByteArray basic = "urn:schemas-upnp-org:device:Basic:1";
    const auto list = [](const QByteArray& devices) { return "<deviceList>" + devices + "</deviceList>"; };
    // A renderer nested `levels` lists deep under a root that is none.
    const auto nested = [&](int levels) {
        // The renderer is built from the inside out. For levels 3, it goes into uuid:level2, that
        // into uuid:level1, and that into uuid:root, so it sits in the third deviceList below the
        // root.
        QByteArray inner = device(renderer, "uuid:deep");
        for (int i = levels - 1; i > 0; --i)
            inner = device(basic, "uuid:level" + QByteArray::number(i), list(inner));
        return description(device(basic, "uuid:root", list(inner)));
    };
    // announced is the UDN handed to parse. found lists the UDNs of the devices returned, in
    // order.
    struct Case
    {
        const char* name;
        QByteArray xml;
        QString announced;
        QStringList found;
    };
    // An announced root brings its embedded devices along. An announced embedded device comes
    // alone, even beside a sibling or in its parent's second deviceList. Announcing uuid:level1
    // yields just the renderer under it. At kMaxEmbeddingDepth lists the UDN is still found; one
    // list deeper, the whole description is read and still yields the renderer. With five
    // renderers and no match, only the first four come back. A device outside any deviceList is
    // not searched for the UDN, but the whole-description read still returns it.
    // "uuid:roku:ecp:<serial>" picks the Roku player with that serialNumber regardless of case,
    // leaving out the other player.
    const Case cases[] = {
        {"the root",
         description(device(renderer, "uuid:root", list(device(renderer, "uuid:inner")))),
         "uuid:root",
         {"uuid:root", "uuid:inner"}},
        {"an embedded renderer",
         description(
             device(basic, "uuid:root",
                    list(device(renderer, "uuid:inner", "<serviceList>" + kService + "</serviceList>")))),
         "uuid:inner",
         {"uuid:inner"}},
        {"an embedded renderer beside another",
         description(device(basic, "uuid:root",
                            list(device(renderer, "uuid:other") + device(renderer, "uuid:inner")))),
         "uuid:inner",
         {"uuid:inner"}},
        {"a device of a second list",
         description(device(basic, "uuid:root", list("") + list(device(renderer, "uuid:inner")))),
         "uuid:inner",
         {"uuid:inner"}},
        {"a renderer three lists deep", nested(3), "uuid:deep", {"uuid:deep"}},
        {"the device holding the renderer", nested(3), "uuid:level1", {"uuid:deep"}},
        {"a renderer as deep as searched",
         nested(UPPDeviceParser::kMaxEmbeddingDepth),
         "uuid:deep",
         {"uuid:deep"}},
        {"a renderer too deep to be searched: the whole",
         nested(UPPDeviceParser::kMaxEmbeddingDepth + 1),
         "uuid:deep",
         {"uuid:deep"}},
        {"the root in other letters",
         description(device(renderer, "uuid:root", list(device(renderer, "uuid:inner")))),
         "UUID:Root",
         {"uuid:root", "uuid:inner"}},
        {"an embedded renderer beside another, in other letters",
         description(device(basic, "uuid:root",
                            list(device(renderer, "uuid:other") + device(renderer, "uuid:inner")))),
         "uuid:INNER",
         {"uuid:inner"}},
        {"no such device: the whole",
         description(device(basic, "uuid:root",
                            list(device(renderer, "uuid:other") + device(renderer, "uuid:inner")))),
         "uuid:elsewhere",
         {"uuid:other", "uuid:inner"}},
        {"no such device among many: the first few",
         description(device(renderer, "uuid:r0",
                            list(device(renderer, "uuid:r1") + device(renderer, "uuid:r2") +
                                 device(renderer, "uuid:r3") + device(renderer, "uuid:r4")))),
         "uuid:elsewhere",
         {"uuid:r0", "uuid:r1", "uuid:r2", "uuid:r3"}},
        {"a device element outside the lists: the whole",
         description(device(basic, "uuid:root", "<X_extra>" + device(renderer, "uuid:inner") + "</X_extra>")),
         "uuid:inner",
         {"uuid:inner"}},
        {"white space around the root's UDN",
         description("<device><deviceType>" + renderer +
                     "</deviceType><UDN>\n\t uuid:root  \n</UDN></device>"),
         "uuid:root",
         {"uuid:root"}},
        {"white space around an embedded UDN",
         description(device(
             basic, "uuid:root",
             list("<device><deviceType>" + renderer + "</deviceType><UDN> uuid:inner\n</UDN></device>"))),
         "uuid:inner",
         {"uuid:inner"}},
        {"a Roku player by its serial number",
         description(
             device("urn:roku-com:device:player:1-0", "uuid:1234", "<serialNumber>X00A</serialNumber>")),
         "uuid:roku:ecp:X00A",
         {"uuid:1234"}},
        {"a Roku player by its serial number in other letters",
         description(
             device("urn:roku-com:device:player:1-0", "uuid:1234", "<serialNumber>X00A</serialNumber>") +
             device("urn:roku-com:device:player:1-0", "uuid:5678")),
         "uuid:roku:ecp:x00a",
         {"uuid:1234"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UPPError error;
        const auto devices = UPPDeviceParser::parse(c.xml, kBase, &error, c.announced);
        QStringList found;
        for (const auto& each : devices)
            found.append(each->udn().trimmed());
        EXPECT_EQ(found, c.found);
        // Every case, the fallbacks included, must end without an error.
        EXPECT_FALSE(error) << error.description.toStdString();
    }

    // The embedded renderer found is that device: its name and services, the fetched URL as base.
    UPPError error;
    // cases[1] is the embedded renderer carrying kService. Its service URLs resolve against kBase
    // even though it sits below a basic root.
    const auto devices = UPPDeviceParser::parse(cases[1].xml, kBase, &error, "uuid:inner");
    ASSERT_EQ(devices.size(), 1);
    const auto inner = std::dynamic_pointer_cast<UPPMediaRendererDevice>(devices.first());
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->friendlyName(), "uuid:inner name");
    ASSERT_TRUE(inner->avTransportService());
    EXPECT_EQ(inner->avTransportService()->controlURL(),
              QUrl("http://10.99.0.2:49494/upnp/control/rendertransport1"));
    EXPECT_EQ(inner->ipAddress(), "10.99.0.2");
}

// The name the senders give a device in their alerts and status texts: its friendly name, or its
// address when the description names it by nothing.
TEST(UPPDeviceParser, ADeviceWithoutANameIsCalledByItsAddress)
{
    struct Case
    {
        const char* name;
        QByteArray element; // inside <device>
        QString shown;
    };
    // A name that is only blanks or line breaks counts as none, as does an absent element. Each
    // such case falls back to kBase's host.
    const Case cases[] = {
        {"named", "<friendlyName>Living room</friendlyName>", "Living room"},
        {"empty", "<friendlyName></friendlyName>", "10.99.0.2"},
        {"blank", "<friendlyName> \t </friendlyName>", "10.99.0.2"},
        {"line breaks", "<friendlyName>\n  \n</friendlyName>", "10.99.0.2"},
        {"absent", "", "10.99.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UPPError error;
        // value(0) gives a null pointer when no device is parsed; the cast keeps it null, and the
        // ASSERT stops the case.
        const auto renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(
            UPPDeviceParser::parse(
                description("<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
                            "</deviceType>" +
                            c.element + "<UDN>uuid:r</UDN></device>"),
                kBase, &error)
                .value(0));
        ASSERT_TRUE(renderer) << error.description.toStdString();
        // The same element goes into a Roku description, and the error object is reused for it.
        const auto roku = std::dynamic_pointer_cast<UPPRokuDevice>(
            UPPDeviceParser::parse(
                description("<device><deviceType>urn:roku-com:device:player:1-0</deviceType>" + c.element +
                            "<UDN>uuid:k</UDN></device>"),
                kBase, &error)
                .value(0));
        ASSERT_TRUE(roku) << error.description.toStdString();
        // The renderer's displayName and both senders' deviceFriendlyName must agree on the same
        // text.
        EXPECT_EQ(renderer->displayName(), c.shown);
        EXPECT_EQ(std::make_shared<DlnaSender>(renderer)->deviceFriendlyName(), c.shown);
        EXPECT_EQ(std::make_shared<RokuSender>(roku)->deviceFriendlyName(), c.shown);
    }
}

TEST(UPPDeviceParser, ExpandsNoEntitiesAndSendsNothingToThirdHosts)
{
    // An internal entity is never expanded, however the document declares it.
    QByteArray xml = description(device("urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:e",
                                        "<modelName>&big;&xxe;</modelName>"
                                        "<serviceList><service><serviceType>"
                                        "urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                                        "<serviceId>a</serviceId><SCPDURL>/s</SCPDURL>"
                                        "<controlURL>http://203.0.113.9/control</controlURL>"
                                        "<eventSubURL>/event</eventSubURL></service></serviceList>"));
    // The DOCTYPE goes right after the declaration's newline. It declares an internal entity and a
    // SYSTEM entity naming a local file, and modelName uses both.
    xml.insert(xml.indexOf('\n') + 1, "<!DOCTYPE root [<!ENTITY big \"AAAAAAAAAA\">"
                                      "<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n");
    UPPError error;
    const auto devices = UPPDeviceParser::parse(xml, kBase, &error);
    ASSERT_EQ(devices.size(), 1);
    // The content of neither entity may turn up in the model name.
    EXPECT_FALSE(devices.first()->modelName().contains("AAAA"));
    EXPECT_FALSE(devices.first()->modelName().contains("root:"));
    // A control URL on another host is not used.
    auto renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(devices.first());
    ASSERT_TRUE(renderer);
    // The service still counts in services(); only avTransportService refuses to build on an entry
    // whose control URL names another host.
    EXPECT_EQ(renderer->services().size(), 1);
    EXPECT_FALSE(renderer->avTransportService());

    // resolvedServiceURL resolves a relative path against the device's base and accepts an
    // absolute URL only with the same scheme and host. An empty QUrl means the URL was refused.
    UPPMediaRendererDevice local("urn:schemas-upnp-org:device:MediaRenderer:1",
                                 QUrl("http://10.0.0.2:1234/d.xml"));
    EXPECT_EQ(local.resolvedServiceURL("ctl"), QUrl("http://10.0.0.2:1234/ctl"));
    EXPECT_EQ(local.resolvedServiceURL("http://10.0.0.2:1234/x"), QUrl("http://10.0.0.2:1234/x"));
    // Another port of the same host is the device's own (televisions serve control on a second
    // port); another host, or a host written differently, is not.
    EXPECT_EQ(local.resolvedServiceURL("http://10.0.0.2:80/x"), QUrl("http://10.0.0.2:80/x"));
    EXPECT_EQ(local.resolvedServiceURL("http://10.0.0.2:52235/ctl"), QUrl("http://10.0.0.2:52235/ctl"));
    EXPECT_TRUE(local.resolvedServiceURL("http://10.0.0.3:1234/x").isEmpty());
    EXPECT_TRUE(local.resolvedServiceURL("http://user@10.0.0.20:1234/x").isEmpty());
    // The same host and port are refused under https.
    EXPECT_TRUE(local.resolvedServiceURL("https://10.0.0.2:1234/x").isEmpty());
    EXPECT_TRUE(local.resolvedServiceURL("file:///etc/passwd").isEmpty());

    // Too large a description is not read.
    EXPECT_TRUE(
        UPPDeviceParser::parse(QByteArray(UPPDeviceParser::kMaxDescriptionSize + 1, ' '), kBase, &error)
            .isEmpty());
    // A buffer of spaces would otherwise fail to parse; the TooLarge kind shows the size check
    // comes first.
    EXPECT_EQ(error.kind, UPPError::TooLarge);
}

// A device writes its properties under their names and reads them back: every property as it
// was, absent ones absent and an empty name empty, into a device of the class asked for.
TEST(UPPBasicDevice, WritesAndReadsBackItsPropertiesUnderTheirNames)
{
    const QByteArray renderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
    // full sets every optional property, with two icons and the AVTransport service. sparse has
    // only the type, an empty friendlyName and the UDN.
    const QByteArray full = description(device(
        renderer, "uuid:full",
        "<manufacturer>Maker</manufacturer><manufacturerURL>http://maker.invalid/a%20b</manufacturerURL>"
        "<modelDescription>A renderer</modelDescription><modelName>M1</modelName>"
        "<modelNumber>42</modelNumber><modelURL>http://maker.invalid/m1</modelURL>"
        "<serialNumber>S-1</serialNumber><iconList><icon><mimetype>image/png</mimetype><width>48</width>"
        "<height>32</height><depth>24</depth><url>/icon.png</url></icon><icon><mimetype>image/jpeg"
        "</mimetype><width>120</width><height>120</height><depth>8</depth><url>/icon.jpg</url></icon>"
        "</iconList><serviceList>" +
            kService + "</serviceList>"));
    const QByteArray sparse = description("<device><deviceType>" + renderer +
                                          "</deviceType><friendlyName></friendlyName><UDN>uuid:sparse</UDN>"
                                          "</device>");
    // Besides the values, same compares whether each string is null, so an absent property that
    // came back as empty text would fail.
    const auto same = [](const UPPBasicDevice& a, const UPPBasicDevice& b) {
        EXPECT_EQ(a.deviceType(), b.deviceType());
        EXPECT_EQ(a.xmlLocation(), b.xmlLocation());
        EXPECT_EQ(a.baseURL(), b.baseURL());
        EXPECT_EQ(a.friendlyName(), b.friendlyName());
        EXPECT_EQ(a.friendlyName().isNull(), b.friendlyName().isNull());
        EXPECT_EQ(a.manufacturer(), b.manufacturer());
        EXPECT_EQ(a.manufacturer().isNull(), b.manufacturer().isNull());
        EXPECT_EQ(a.manufacturerURL(), b.manufacturerURL());
        EXPECT_EQ(a.modelDescription(), b.modelDescription());
        EXPECT_EQ(a.modelName(), b.modelName());
        EXPECT_EQ(a.modelNumber(), b.modelNumber());
        EXPECT_EQ(a.modelURL(), b.modelURL());
        EXPECT_EQ(a.serialNumber(), b.serialNumber());
        EXPECT_EQ(a.serialNumber().isNull(), b.serialNumber().isNull());
        EXPECT_EQ(a.udn(), b.udn());
        ASSERT_EQ(a.iconList().size(), b.iconList().size());
        for (qsizetype i = 0; i < a.iconList().size(); ++i) {
            const UPPDeviceIcon &x = a.iconList().at(i), &y = b.iconList().at(i);
            EXPECT_EQ(QList<QVariant>({x.mimetype, x.width, x.height, x.depth, x.url}),
                      QList<QVariant>({y.mimetype, y.width, y.height, y.depth, y.url}));
        }
        ASSERT_EQ(a.services().size(), b.services().size());
        for (qsizetype i = 0; i < a.services().size(); ++i) {
            const UPPServiceDescription &x = a.services().at(i), &y = b.services().at(i);
            EXPECT_EQ(
                QStringList({x.serviceType, x.serviceId, x.descriptionURL, x.controlURL, x.eventSubURL}),
                QStringList({y.serviceType, y.serviceId, y.descriptionURL, y.controlURL, y.eventSubURL}));
        }
    };
    // keys are what dictionaryRepresentation must write, in QVariantMap's sorted order. sparse
    // writes friendlyName despite its empty value, but none of the properties it lacks.
    const struct
    {
        const char* name;
        QByteArray xml;
        QStringList keys;
    } cases[] = {
        {"every property",
         full,
         {"baseURL", "deviceType", "friendlyName", "iconList", "manufacturer", "manufacturerURL",
          "modelDescription", "modelName", "modelNumber", "modelURL", "serialNumber", "services", "udn",
          "xmlLocation"}},
        {"few properties", sparse, {"baseURL", "deviceType", "friendlyName", "udn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UPPError error;
        const auto original = std::dynamic_pointer_cast<UPPMediaRendererDevice>(
            UPPDeviceParser::parse(c.xml, kBase, &error).value(0));
        ASSERT_TRUE(original) << error.description.toStdString();
        // Only full gets an xmlLocation, which is why that key appears in its list and not in
        // sparse's.
        if (c.xml == full)
            original->setXmlLocation(QUrl("http://10.99.0.2:49494/saved.xml"));
        const QVariantMap dictionary = original->dictionaryRepresentation();
        EXPECT_EQ(dictionary.keys(), c.keys);
        EXPECT_EQ(dictionary.value("udn"), original->udn());

        // The template argument picks the class built from the dictionary; the typed copy must
        // match the original property by property.
        const auto copy =
            UPPBasicDevice::deviceFromDictionaryRepresentation<UPPMediaRendererDevice>(dictionary);
        same(*original, *copy);
        // The copy is a renderer that reaches its services through what it read.
        if (c.xml == full) {
            ASSERT_TRUE(copy->avTransportService());
            EXPECT_EQ(copy->avTransportService()->controlURL(),
                      QUrl("http://10.99.0.2:49494/upnp/control/rendertransport1"));
        }
        // A second round trip, through the overload without a template argument and the copy's own
        // dictionary, must give the same properties again.
        same(*original,
             *UPPBasicDevice::deviceFromDictionaryRepresentation(copy->dictionaryRepresentation()));
    }
    // A Roku player reads the same names.
    const auto roku = UPPBasicDevice::deviceFromDictionaryRepresentation<UPPRokuDevice>(
        {{"deviceType", "urn:roku-com:device:player:1-0"},
         {"baseURL", "http://10.99.0.3:8060/"},
         {"udn", "uuid:roku"},
         {"serialNumber", 7}});
    // The address is the host of the baseURL string, here 10.99.0.3.
    EXPECT_EQ(roku->udn(), "uuid:roku");
    EXPECT_EQ(roku->ipAddress(), "10.99.0.3");
    EXPECT_TRUE(roku->serialNumber().isNull()); // not a text: absent
}

} // namespace
