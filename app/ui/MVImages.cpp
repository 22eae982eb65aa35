/*
 * Maps image names to SVG files under ":/images/", renders them to pixmaps at a device pixel
 * ratio, and recolours the names in a fixed template set with a palette colour. pixmap() is the
 * base step. icon(), setButtonImage() and setLabelImage() pass its result through
 * imageWithTintColor(), using isTemplate(name) to decide. The two setters store the name in the
 * kImageNameProperty dynamic property before loading, so imageName() returns the requested name
 * even when no such image exists.
 */
#include "ui/MVImages.h"

#include <QAbstractButton>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QSet>

#include <cstdio>

QString MVImages::path(const QString& name)
{
    // For example, "iconPlay" gives ":/images/iconPlay.svg". The name is inserted as it is, with
    // no escaping or checks.
    return QStringLiteral(":/images/%1.svg").arg(name);
}

bool MVImages::exists(const QString& name)
{
    // An empty name is rejected before any lookup. Otherwise the answer is whether the Qt resource
    // system holds that exact path.
    return !name.isEmpty() && QFile::exists(path(name));
}

bool MVImages::isTemplate(const QString& name)
{
    // Drawn in black and shown in the text colour; the others carry their own colours.
    static const QSet<QString> templates = {
        QStringLiteral("volumeLow"),
        QStringLiteral("volumeHigh"),
        QStringLiteral("volumeOff"),
        QStringLiteral("iconPlay"),
        QStringLiteral("iconPause"),
        QStringLiteral("iconPrevious"),
        QStringLiteral("iconNext"),
        QStringLiteral("iconMore"),
        QStringLiteral("iconStopMirroring"),
        QStringLiteral("streamIcon-0"),
        QStringLiteral("streamIcon-1"),
        QStringLiteral("streamIcon-2"),
        QStringLiteral("streamIcon-3"),
        QStringLiteral("iconNoDevices"),
        QStringLiteral("dropDownArrowIcon"),
        QStringLiteral("iconSettings"),
        QStringLiteral("iconAddFiles"),
        QStringLiteral("deviceIconAtv"),
        QStringLiteral("deviceIconAtvPwd"),
        QStringLiteral("deviceIconChromecast"),
        QStringLiteral("deviceIconSmartTv"),
        QStringLiteral("iconPlaylistItemVideo"),
        QStringLiteral("iconPlaylistItemAudio"),
        QStringLiteral("iconPlaylistItemNotFound"),
        QStringLiteral("iconScreen"),
    };
    // Only exact, case-sensitive matches count. Every other name, including one with no image, is
    // treated as carrying its own colours.
    return templates.contains(name);
}

QPixmap MVImages::pixmap(const QString& name, qreal dpr)
{
    // A missing name is logged and gives a null pixmap, which imageWithTintColor() passes through
    // and the other callers here check.
    if (!exists(name)) {
        std::printf("[UI] No image named %s.\n", name.toUtf8().constData());
        return {};
    }
    // Drawn at the size the image declares, in device pixels.
    QImageReader reader(path(name));
    // When the SVG declares no usable size, a 16x16 logical size is used instead.
    const QSize size = reader.size().isValid() ? reader.size() : QSize(16, 16);
    // Rendering at size times dpr gives device pixels. For example, a 20x20 image at dpr 2 is read
    // as 40x40.
    reader.setScaledSize(size * dpr);
    QImage image = reader.read();
    if (image.isNull()) {
        std::printf("[UI] The image %s could not be read: %s\n", name.toUtf8().constData(),
                    reader.errorString().toUtf8().constData());
        return {};
    }
    // Setting the ratio makes the 40x40 result lay out as 20x20 logical pixels again.
    image.setDevicePixelRatio(dpr);
    return QPixmap::fromImage(image);
}

QPixmap MVImages::imageWithTintColor(const QPixmap& image, bool isTemplate, const QColor& color)
{
    if (!isTemplate || image.isNull())
        return image;
    // The fill paints on a copy, so the caller's pixmap keeps its pixels.
    QPixmap tinted = image.copy();
    QPainter painter(&tinted);
    // Source-atop keeps the destination's alpha. Opaque pixels take the colour, transparent ones
    // stay transparent, and antialiased edges keep their partial coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    // The pixmap carries its ratio, so the rectangle is given in logical units and still covers
    // every device pixel.
    painter.fillRect(QRectF(QPointF(0, 0), tinted.deviceIndependentSize()), color);
    painter.end();
    return tinted;
}

QIcon MVImages::icon(const QString& name, const QColor& tint)
{
    // With no application object yet, a ratio of 1 is used.
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    const QPixmap image = imageWithTintColor(pixmap(name, dpr), isTemplate(name), tint);
    return image.isNull() ? QIcon() : QIcon(image);
}

void MVImages::setButtonImage(QAbstractButton* button, const QString& name)
{
    if (!button)
        return;
    // The name is recorded before loading, so a button whose image is missing still reports it.
    button->setProperty(kImageNameProperty, name);
    // This render at ratio 1 only checks that the image exists and gives its logical size. icon()
    // renders it again at the application's ratio.
    const QPixmap image = pixmap(name);
    if (image.isNull()) {
        button->setIcon(QIcon());
        return;
    }
    button->setIconSize(image.deviceIndependentSize().toSize());
    button->setIcon(icon(name, button->palette().color(QPalette::ButtonText)));
}

void MVImages::setLabelImage(QLabel* label, const QString& name)
{
    if (!label)
        return;
    label->setProperty(kImageNameProperty, name);
    // The label uses its own device pixel ratio, while buttons use the application's ratio through
    // icon().
    const qreal dpr = label->devicePixelRatioF();
    label->setPixmap(imageWithTintColor(pixmap(name, dpr), isTemplate(name),
                                        label->palette().color(QPalette::WindowText)));
}

QString MVImages::imageName(const QObject* object)
{
    return object ? object->property(kImageNameProperty).toString() : QString();
}
