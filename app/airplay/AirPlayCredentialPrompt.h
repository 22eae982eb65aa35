#pragma once

#include <QString>

// Asks the user for what a receiver demands: the code it shows on its screen, or its password.
// The user interface implements it with modal windows; app/main.cpp hands it to
// AirPlayCredentials.
class AirPlayCredentialPrompt
{
public:
    // The windows' results.
    static constexpr int kOK = -1000;
    static constexpr int kCancel = -1001;

    struct Answer
    {
        int result = kCancel;
        QString text;          // what the field held when OK was pressed
        bool remember = false; // the password window's "remember" box
    };

    virtual ~AirPlayCredentialPrompt() = default;
    // `label` explains what is asked (the receiver's name included).
    virtual Answer askForCode(const QString& label) = 0;
    virtual Answer askForPassword(const QString& label) = 0;
};
