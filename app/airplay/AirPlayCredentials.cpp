/*
 * Handles receiver credentials around one process-wide prompt pointer and the user-defaults store.
 * promptUser chooses the password or code window and its label, and treats only kCancel as a
 * refusal. It may remember a password under "address:port", which storedPassword reads back.
 * Pairing records live in a separate map keyed by receiver identifier, and saving an empty record
 * deletes the entry.
 */
#include "airplay/AirPlayCredentials.h"

#include "base/Localizer.h"
#include "base/MVUserDefaults.h"

#include <QVariantMap>

#include <atomic>
#include <cstdio>

namespace {

// Written by setPrompt and read by prompt and promptUser. It is atomic, so a read on one thread
// sees a whole pointer stored by another. The prompt is not owned here.
std::atomic<AirPlayCredentialPrompt*> g_prompt{nullptr};

QString passwordKey(const AirPlayCredentials::Receiver& receiver)
{
    // The same receiver at another port gets its own entry.
    return QStringLiteral("%1:%2").arg(receiver.address).arg(receiver.port);
}

void logLine(const QString& text)
{
    // Each line is flushed at once, so it appears even when stdout is buffered, as it is through a
    // pipe.
    std::printf("[AirPlay] %s\n", qPrintable(text));
    std::fflush(stdout);
}

} // namespace

void AirPlayCredentials::setPrompt(AirPlayCredentialPrompt* prompt)
{
    g_prompt = prompt;
}

AirPlayCredentialPrompt* AirPlayCredentials::prompt()
{
    return g_prompt;
}

std::optional<QString> AirPlayCredentials::promptUser(const Receiver& receiver, int previousFailures)
{
    // The pointer is read once, so the check and the calls below use the same prompt even if
    // setPrompt runs meanwhile.
    AirPlayCredentialPrompt* asker = g_prompt;
    if (!asker) {
        logLine(QStringLiteral("No way to ask for the credentials of %1.").arg(receiver.name));
        return std::nullopt;
    }
    // Any positive failure count switches either window to its "incorrect" label.
    const bool again = previousFailures > 0;
    AirPlayCredentialPrompt::Answer answer;
    if (receiver.wantsPassword()) {
        answer = asker->askForPassword(
            again ? Localizer::format(QStringLiteral("promptAirPlayDevicePasswdIncorrect"), {receiver.name})
                  : Localizer::format(QStringLiteral("promptAirPlayDevicePasswdInfo"), {receiver.name}));
    } else {
        answer = asker->askForCode(
            again ? Localizer::format(QStringLiteral("promptAirPlayCodeIncorrect"), {receiver.name})
                  : Localizer::format(QStringLiteral("promptAirPlayCodeInfo"), {receiver.name}));
    }
    // Only kCancel ends here. Any other result, kOK or not, returns the field's text, which may be
    // empty.
    if (answer.result == AirPlayCredentialPrompt::kCancel) {
        logLine(QStringLiteral("The user cancelled the credentials of %1.").arg(receiver.name));
        return std::nullopt;
    }
    // A remember box from the code window is never stored. A saved password replaces any earlier
    // one for the same address and port.
    if (answer.remember && receiver.wantsPassword()) {
        QVariantMap passwords = MVUserDefaults::airPlayDevicePasswords();
        passwords.insert(passwordKey(receiver), answer.text);
        MVUserDefaults::setAirPlayDevicePasswords(passwords);
        // The password itself never reaches the log.
        logLine(QStringLiteral("Password saved: %1.").arg(passwordKey(receiver)));
    }
    return answer.text;
}

std::optional<QString> AirPlayCredentials::storedPassword(const Receiver& receiver)
{
    const QVariant password = MVUserDefaults::airPlayDevicePasswords().value(passwordKey(receiver));
    // A missing key and an empty stored string both count as no password.
    if (!password.isValid() || password.toString().isEmpty())
        return std::nullopt;
    logLine(QStringLiteral("Password found: %1.").arg(passwordKey(receiver)));
    return password.toString();
}

QByteArray AirPlayCredentials::storedPairing(const QString& identifier)
{
    // A missing identifier gives an invalid QVariant, which converts to an empty array.
    return MVUserDefaults::pairedAirPlayDevices().value(identifier).toByteArray();
}

void AirPlayCredentials::savePairing(const QString& identifier, const QByteArray& record)
{
    // Nothing is stored or removed under an empty identifier.
    if (identifier.isEmpty())
        return;
    QVariantMap devices = MVUserDefaults::pairedAirPlayDevices();
    if (record.isEmpty())
        devices.remove(identifier);
    else
        devices.insert(identifier, record);
    MVUserDefaults::setPairedAirPlayDevices(devices);
}
