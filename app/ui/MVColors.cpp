/*
 * Works out named colours for the light and dark looks. pick chooses between two values using
 * isDark. isDark obeys a forced setting when one is present, and otherwise tests the lightness of
 * the application palette's window colour. Nothing is cached: each call reads the palette or the
 * forced flag again.
 */
#include "ui/MVColors.h"

#include <QGuiApplication>
#include <QPalette>

#include <optional>

namespace {

// Empty means follow the palette; a value forces light (false) or dark (true) until
// clearForcedAppearance.
std::optional<bool> s_forcedDark;

QColor pick(const QColor& light, const QColor& dark)
{
    return MVColors::isDark() ? dark : light;
}

QColor white(double alpha)
{
    return QColor::fromRgbF(1, 1, 1, float(alpha));
}

QColor black(double alpha)
{
    return QColor::fromRgbF(0, 0, 0, float(alpha));
}

} // namespace

bool MVColors::isDark()
{
    if (s_forcedDark)
        return *s_forcedDark;
    // Lightness runs from 0 to 255, so a window colour under the midpoint counts as dark.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void MVColors::setForcedDark(bool dark)
{
    s_forcedDark = dark;
}

void MVColors::clearForcedAppearance()
{
    s_forcedDark.reset();
}

QColor MVColors::accentColor()
{
    return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

QColor MVColors::activeItemTextColor()
{
    return QColor(32, 133, 243);
}

QColor MVColors::serviceWindowBackgroundColor()
{
    return pick(QColor(255, 255, 255), QColor(40, 40, 42));
}

QColor MVColors::primaryButtonBackgroundColor()
{
    return QColor(64, 155, 255);
}

QColor MVColors::pressedPrimaryButtonBackgroundColor()
{
    return QColor(45, 130, 224);
}

QColor MVColors::secondaryButtonBackgroundColor()
{
    return pick(black(0.08), white(0.12));
}

QColor MVColors::pressedSecondaryButtonBackgroundColor()
{
    return pick(black(0.16), white(0.22));
}

QColor MVColors::secondaryButtonTitleColor()
{
    return pick(QColor(37, 37, 37), QColor(235, 235, 235));
}

QColor MVColors::secondaryButtonAlternateTitleColor()
{
    QColor color = secondaryButtonTitleColor();
    // Keeps the title colour's RGB and sets its alpha to 0.8, replacing the full opacity.
    color.setAlphaF(0.8f);
    return color;
}

QColor MVColors::primaryTextColor()
{
    return pick(QColor(0, 0, 0), QColor(255, 255, 255));
}

QColor MVColors::secondaryTextColor()
{
    return pick(black(0.56), white(0.56));
}

QColor MVColors::disabledControlTextColor()
{
    // A quarter-opaque black on light palettes and a quarter-opaque white on dark ones.
    QColor color = pick(black(0.25), white(0.25));
    return color;
}
