// The AirPlay parts, started one at a time against a misbehaving receiver or network for
// hostile_airplay.py. Commands on standard input, one a line:
//   play PORT        a legacy play connection to 127.0.0.1:PORT that asks it to play a URL
//   events PORT      a legacy event channel to 127.0.0.1:PORT
//   sender PORT GEN  the AirPlay sender playing the media on a receiver at 127.0.0.1:PORT, of the
//                    generation GEN ("legacy", or "ap2": it pairs with the code 1234)
//   browse           the AirPlay discovery on the system bus (DBUS_SYSTEM_BUS_ADDRESS)
//   status           one "STATUS <json>" line on standard error: memory, the longest stall of the
//                    event loop since the last status (time busy in it), what the user was told (the
//                    failures of a connection, the sender's alerts) and the receivers listed
//   quit
//
//   hostile_airplay_target --media FILE
#include "HostileConsole.h"
#include "HostileSenderHost.h"

#include "airplay/AirPlayCredentialPrompt.h"
#include "airplay/AirPlayCredentials.h"
#include "airplay/AirPlaySender.h"
#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlaySenderReverseConnection.h"
#include "airplay/AirPlayServiceListener.h"
#include "base/MVNetworkUtils.h"
#include "base/MVUserDefaults.h"
#include "media/MVFileServer.h"
#include "platform/DnsSdBrowser.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <net/if.h>
#include <string>
#include <sys/socket.h>

namespace {

struct Delegate : ZRAirPlaySenderConnectionDelegate
{
    QStringList told;
    void connectionDidFail(AirPlaySenderConnection*, const QString& error) override { told.append(error); }
};

// The code window: always the receiver's code "1234".
struct CodePrompt : AirPlayCredentialPrompt
{
    Answer askForCode(const QString&) override { return {kOK, QStringLiteral("1234"), false}; }
    Answer askForPassword(const QString&) override { return {kOK, QStringLiteral("1234"), false}; }
};

// The receivers the device list would show, by DNS-SD key.
struct ListedReceivers : AirPlayServiceListenerDelegate
{
    QHash<QString, QJsonObject> listed;
    void airPlayServiceDidAppear(const AirPlayService& service) override
    {
        listed.insert(service.key(), {{"name", service.name()},
                                      {"model", service.model()},
                                      {"port", service.port()},
                                      {"features", QString::number(service.features())}});
    }
    void airPlayServiceDidDisappear(const AirPlayService& service) override { listed.remove(service.key()); }
};

// A receiver at 127.0.0.1 and the port, as discovery would describe it.
AirPlayService receiverAt(quint16 port, bool airPlay2)
{
    mv::DnsSdService resolved;
    resolved.name = QStringLiteral("Hostile");
    resolved.type = QString::fromLatin1(AirPlayServiceListener::kServiceType);
    resolved.domain = QStringLiteral("local");
    resolved.key = mv::DnsSdBrowser::serviceKey(resolved.name, resolved.type, resolved.domain);
    resolved.resolved = true;
    resolved.port = port;
    resolved.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
    AirPlayService service(resolved);
    service.setResolution(resolved);
    // AirPlay 2: the video v2 feature bit (49).
    service.updateFromTXTRecord(mv::DnsSdBrowser::parseTxtItems(
        airPlay2 ? QList<QByteArray>{"features=0x0,0x20000", "model=Hostile1,1"}
                 : QList<QByteArray>{"model=Hostile1,1"}));
    return service;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString mediaPath =
        arguments.size() == 3 && arguments[1] == QLatin1String("--media") ? arguments[2] : QString();
    if (mediaPath.isEmpty()) {
        std::fprintf(stderr, "usage: hostile_airplay_target --media FILE\n");
        return 2;
    }
    // Silences the connections' log; the results go to standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    // The URLs handed over name 127.0.0.1, where the receivers are.
    MVNetworkUtils::setInterfaceTableProvider([] {
        return MVNetworkUtils::InterfaceTable{{QStringLiteral("hostile0"),
                                               IFF_UP | IFF_RUNNING | IFF_MULTICAST, AF_INET,
                                               QStringLiteral("127.0.0.1"), QStringLiteral("255.0.0.0")}};
    });
    MVUserDefaults::store().setBool("UseNativePlayback", true);
    MVUserDefaults::store().setBool("EnableFirewallCheck", false);
    CodePrompt prompt;
    AirPlayCredentials::setPrompt(&prompt);
    MVFileServer files;
    if (!files.start(0)) {
        std::fprintf(stderr, "The file server did not start: %s\n", qPrintable(files.errorString()));
        return 1;
    }
    HostileSenderHost senderHost(files, mediaPath);

    Delegate delegate;
    std::unique_ptr<AirPlaySenderConnection> connection;
    ListedReceivers receivers;
    std::unique_ptr<AirPlayServiceListener> listener;
    HostileConsole console;
    console.setHandler([&](const std::string& line) {
        const QStringList words = QString::fromStdString(line).split(u' ');
        const quint16 port = words.size() >= 2 ? words[1].toUShort() : 0;
        if (words.size() == 2 && words[0] == QLatin1String("play")) {
            auto play = std::make_unique<AirPlaySenderPlayConnection>(QStringLiteral("127.0.0.1"), QString(),
                                                                      port, QStringLiteral("0x0a0b0c0d0e0f"));
            play->setDelegate(&delegate);
            play->setup();
            play->play(QStringLiteral("http://127.0.0.1:1/movie.mp4"), 0, 100, true);
            connection = std::move(play);
        } else if (words.size() == 2 && words[0] == QLatin1String("events")) {
            auto events = std::make_unique<AirPlaySenderReverseConnection>(
                QStringLiteral("127.0.0.1"), QString(), port, QStringLiteral("0x0a0b0c0d0e0f"));
            events->setDelegate(&delegate);
            events->setupImmediately(true);
            connection = std::move(events);
        } else if (words.size() == 3 && words[0] == QLatin1String("sender")) {
            senderHost.start(AirPlaySender::create(receiverAt(port, words[2] == QLatin1String("ap2"))));
        } else if (line == "browse") {
            listener = std::make_unique<AirPlayServiceListener>(&receivers);
            listener->searchForAirPlayServices();
        } else if (line == "status") {
            const QJsonObject sender = senderHost.status();
            QStringList told = delegate.told;
            for (const QJsonValue& alert : sender.value("alerts").toArray())
                told.append(alert.toString());
            QJsonArray listed;
            for (const QJsonObject& receiver : std::as_const(receivers.listed))
                listed.append(receiver);
            HostileConsole::print("STATUS", console.measured({{"told", QJsonArray::fromStringList(told)},
                                                              {"sender", sender},
                                                              {"receivers", listed}}));
            delegate.told.clear();
        }
    });
    HostileConsole::print("READY");
    const int status = application.exec();
    connection.reset();
    listener.reset();
    AirPlayCredentials::setPrompt(nullptr);
    files.stop();
    return status;
}
