/*
 * Gives each screen a number that stays the same across runs, made from its name, and a localized
 * text with its place in the screen list and its size.
 */
#include "base/MVScreenAdditions.h"

#include "base/Localizer.h"

#include <QGuiApplication>
#include <QScreen>

quint32 MVScreenAdditions::screenNumber(const QScreen* screen)
{
    if (!screen)
        return 0;
    quint32 hash = 2166136261u;
    for (const char byte : screen->name().toUtf8()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16777619u;
    }
    return hash;
}

QString MVScreenAdditions::description(const QScreen* screen)
{
    if (!screen)
        return {};
    // indexOf returns -1 once the screen has left the list, and the position then falls back to 1,
    // like the first screen.
    const qsizetype index = QGuiApplication::screens().indexOf(const_cast<QScreen*>(screen));
    const int position = index < 0 ? 1 : static_cast<int>(index) + 1;
    const QRect frame = screen->geometry();
    return Localizer::format(QStringLiteral("screenInfoFormat"), {position, frame.width(), frame.height()});
}
