/*
 * Draws a flat push button as a rounded rectangle filled with the primary or the secondary
 * background, using a pressed variant while it is held down. The style draws the label on top, and
 * a two-pixel accent outline marks focus. setPrimaryButton switches the fill.
 */
#include "ui/MVServiceButton.h"

#include "ui/MVColors.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStylePainter>

MVServiceButton::MVServiceButton(const QString& objectName, QWidget* parent) : QPushButton(parent)
{
    setObjectName(objectName);
    setFlat(true);
}

void MVServiceButton::setPrimaryButton(bool primary)
{
    m_primary = primary;
    // Schedules a repaint so the new fill shows at once.
    update();
}

QColor MVServiceButton::backgroundColor() const
{
    if (m_primary)
        return isDown() ? MVColors::pressedPrimaryButtonBackgroundColor()
                        : MVColors::primaryButtonBackgroundColor();
    return isDown() ? MVColors::pressedSecondaryButtonBackgroundColor()
                    : MVColors::secondaryButtonBackgroundColor();
}

void MVServiceButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, backgroundColor());
    QStyleOptionButton option;
    initStyleOption(&option);
    if (m_primary)
        option.palette.setColor(QPalette::ButtonText, Qt::white);
    painter.drawControl(QStyle::CE_PushButtonLabel, option);
    if (hasFocus()) {
        QPen pen(MVColors::accentColor(), 2);
        painter.setPen(pen);
        painter.drawPath(path);
    }
}
