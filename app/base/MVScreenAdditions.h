#pragma once

#include <QString>
#include <QtGlobal>

class QScreen;

// Identity and description of a screen.
class MVScreenAdditions
{
public:
    MVScreenAdditions() = delete;

    // A 32-bit number that names the screen and stays the same across runs: a hash (FNV-1a) of
    // QScreen::name() ("DP-1"), as Qt gives no numeric display identifier. 0 for no screen.
    static quint32 screenNumber(const QScreen* screen);

    // The localized "screenInfoFormat" filled with the screen's position in the screen list plus
    // one (1 when the screen is no longer listed) and the width and height of its geometry in
    // logical pixels. Empty for no screen.
    static QString description(const QScreen* screen);
};
