#pragma once

#include "airplay/AirPlayCredentialPrompt.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The sender's side of receiver credentials: asks the user through the injected prompt, keeps a
// remembered password and a pairing record in the secret store (never in the settings file), and
// logs what happened without the secret itself.
class AirPlayCredentials
{
public:
    // The prompt of this run (set by app/main.cpp; tests pass their own); null: nobody to ask.
    static void setPrompt(AirPlayCredentialPrompt* prompt);
    static AirPlayCredentialPrompt* prompt();

    struct Receiver
    {
        QString name;
        QString address;
        int port = 0;
        bool passwordProtected = false;
        bool passcodeProtected = false;
        bool deviceVerification = false;
        // Neither flag: asked for a password.
        bool wantsPassword() const
        {
            return passwordProtected || (!passcodeProtected && !deviceVerification);
        }
    };

    // Asks the user (password window or code window); `previousFailures` picks the label that
    // says the last answer was wrong. No value when the user cancelled or nobody can be asked.
    static std::optional<QString> promptUser(const Receiver& receiver, int previousFailures);

    // The remembered password of the receiver ("address:port"), if any.
    static std::optional<QString> storedPassword(const Receiver& receiver);

    // The pairing record of the receiver (by its identifier); empty when none.
    static QByteArray storedPairing(const QString& identifier);
    // Stores (or, with an empty record, forgets) the receiver's pairing record.
    static void savePairing(const QString& identifier, const QByteArray& record);
};
