/*
 * Runs a flat tool button with one named image and one click action. The image name is stored so
 * that MVImages can apply it again after a palette change.
 */
#include "ui/MVImageButton.h"

#include "ui/MVImages.h"

#include <QEvent>

MVImageButton::MVImageButton(const QString& objectName, QWidget* parent) : QToolButton(parent)
{
    setObjectName(objectName);
    setAutoRaise(true);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QToolButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
}

void MVImageButton::setImageName(const QString& name)
{
    m_imageName = name;
    MVImages::setButtonImage(this, name);
}

void MVImageButton::changeEvent(QEvent* event)
{
    QToolButton::changeEvent(event);
    // Re-applies the image when the palette changes, so its tint follows the new colours; a button
    // with no image name is skipped.
    if (event->type() == QEvent::PaletteChange && !m_imageName.isEmpty())
        MVImages::setButtonImage(this, m_imageName);
}
