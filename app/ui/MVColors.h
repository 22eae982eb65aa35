#pragma once

#include <QColor>

// The application's named colours. The seven catalogue colours have a light and a dark value and
// follow the desktop's palette: dark when the application palette's window colour is dark (Qt 6.4
// has no colour-scheme query). Every call looks the colour up afresh; nothing is cached, so a
// palette change shows at the next paint.
class MVColors
{
public:
    MVColors() = delete;

    // The desktop's accent (the palette's highlight colour).
    static QColor accentColor();
    // sRGB 32, 133, 243.
    static QColor activeItemTextColor();
    static QColor serviceWindowBackgroundColor();
    // sRGB 64, 155, 255 and, pressed, 45, 130, 224.
    static QColor primaryButtonBackgroundColor();
    static QColor pressedPrimaryButtonBackgroundColor();
    static QColor secondaryButtonBackgroundColor();
    static QColor pressedSecondaryButtonBackgroundColor();
    static QColor secondaryButtonTitleColor();
    static QColor secondaryButtonAlternateTitleColor();
    static QColor primaryTextColor();
    static QColor secondaryTextColor();
    // The text colour of a disabled control.
    static QColor disabledControlTextColor();

    // Whether the dark values are in use.
    static bool isDark();
    // Test and screenshot support: forces the light (false) or dark (true) values; reset with
    // clearForcedAppearance().
    static void setForcedDark(bool dark);
    static void clearForcedAppearance();
};
