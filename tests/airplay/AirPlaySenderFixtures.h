#pragma once

// What the AirPlay sender's tests share: receivers as discovery would describe them, a credential
// prompt that answers from a script, and a fixture with a recording controller stand-in (its stop stops the
// sender), fresh settings and an in-memory secret store.

#include "airplay/AirPlayCredentialPrompt.h"
#include "airplay/AirPlayCredentials.h"
#include "airplay/AirPlaySender.h"
#include "airplay/AirPlayService.h"
#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "core/SenderFakes.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

#include <QHostAddress>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace mv::test {

inline mv::DnsSdService bonjour(const QString& name)
{
    mv::DnsSdService service;
    service.name = name;
    service.type = QStringLiteral("_airplay._tcp");
    service.domain = QStringLiteral("local");
    service.key = mv::DnsSdBrowser::serviceKey(service.name, service.type, service.domain);
    return service;
}

// A receiver named "Den" at 127.0.0.1 and the port, with the TXT items.
inline AirPlayService airPlayService(const QList<QByteArray>& txt, quint16 port = 7000)
{
    mv::DnsSdService resolved = bonjour(QStringLiteral("Den"));
    resolved.resolved = true;
    resolved.port = port;
    resolved.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
    AirPlayService service(resolved);
    service.setResolution(resolved);
    service.updateFromTXTRecord(mv::DnsSdBrowser::parseTxtItems(txt));
    return service;
}

// Answers the windows from `answers` in order (none left: cancel) and records what they showed.
class ScriptedPrompt : public AirPlayCredentialPrompt
{
public:
    Answer askForCode(const QString& label) override { return answer(QStringLiteral("code: ") + label); }
    Answer askForPassword(const QString& label) override
    {
        return answer(QStringLiteral("password: ") + label);
    }
    void reset(const QStringList& next)
    {
        answers = next;
        asked.clear();
    }

    QStringList answers;
    QStringList asked;
    std::function<void()> during; // runs while a window is "open"

private:
    Answer answer(const QString& shown)
    {
        asked << shown;
        if (during)
            during();
        if (answers.isEmpty())
            return {};
        return {kOK, answers.takeFirst(), false};
    }
};

class AirPlaySenderFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("MIRVANE_SECRETS", "memory");
        mv::SecretStore::resetForTesting();
        mv::UserDefaults::resetStandardForTesting(dir.filePath(QStringLiteral("settings.json")));
        Localizer::setPreferredLanguagesForTesting({QStringLiteral("en")});
        AirPlayCredentials::setPrompt(&prompt);
        host.item =
            std::make_shared<PlaylistItem>(QUrl::fromLocalFile(dir.filePath(QStringLiteral("film.mp4"))));
        host.item->setLength(100);
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationAirPlayDeviceDidFinishPlaying, nullptr,
            [this](const mv::Notification&) { ++finished; });
        positionObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationAirPlayPositionDidChange, nullptr, [this](const mv::Notification& notification) {
                positions << notification.userInfo.value(MVUserInfoKeyPosition).toDouble();
            });
    }
    void TearDown() override
    {
        for (const auto& sender : senders)
            sender->setHost(nullptr);
        AirPlayCredentials::setPrompt(nullptr);
        Localizer::resetForTesting();
        mv::UserDefaults::resetStandardForTesting();
        mv::SecretStore::resetForTesting();
    }

    // A sender for "Den" at the port, driven by the host stand-in.
    std::shared_ptr<AirPlaySender> makeSender(const QList<QByteArray>& txt, quint16 port = 7000)
    {
        const auto sender = AirPlaySender::create(airPlayService(txt, port));
        sender->setHost(&host);
        host.current = sender.get();
        host.sender = sender.get();
        senders.push_back(sender);
        return sender;
    }

    QTemporaryDir dir;
    CallLog log;
    StoppingSenderHost host{log};
    ScriptedPrompt prompt;
    std::vector<std::shared_ptr<AirPlaySender>> senders;
    int finished = 0;
    QList<double> positions;
    mv::ObserverToken finishedObserver;
    mv::ObserverToken positionObserver;
};

} // namespace mv::test
