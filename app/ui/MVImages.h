#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QAbstractButton;
class QLabel;

// The application's named images (resources/images/<name>.svg) and the tint of template images.
// A template image is drawn in one colour whose shape matters, not its colour: it is tinted with
// the text colour where it is shown, so it follows the desktop's light or dark palette.
//
// Every button or label that shows a named image carries the name in the dynamic property
// "mvImageName" (kImageNameProperty), so tests can check which image shows without pixels.
class MVImages
{
public:
    MVImages() = delete;

    static constexpr const char* kImageNameProperty = "mvImageName";

    // ":/images/<name>.svg"
    static QString path(const QString& name);
    static bool exists(const QString& name);
    static bool isTemplate(const QString& name);
    // The image at its own size (device pixel ratio `dpr`); null when there is no such image.
    static QPixmap pixmap(const QString& name, qreal dpr = 1.0);

    // A template image filled with the colour where it is opaque (source-atop); any other image
    // is returned as it is (the same pixmap).
    static QPixmap imageWithTintColor(const QPixmap& image, bool isTemplate, const QColor& color);

    // The named image, tinted with `tint` when it is a template image.
    static QIcon icon(const QString& name, const QColor& tint);

    // Shows the named image on the button (tinted with its palette's button text colour) and
    // records the name.
    static void setButtonImage(QAbstractButton* button, const QString& name);
    static void setLabelImage(QLabel* label, const QString& name);
    static QString imageName(const QObject* object);
};
