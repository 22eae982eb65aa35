/*
 * Paints the device button as two tinted images side by side: the state image (or a default)
 * followed by the drop-down arrow. Both are tinted with the palette's button-text colour for the
 * enabled state. Each paint records the names it drew in m_drawn, which drawnImages exposes. A
 * pressed button is drawn at reduced opacity, and keyboard focus adds a rounded highlight outline.
 */
#include "ui/MVDeviceButton.h"

#include "ui/MVImages.h"

#include <QPainter>

namespace {

const QString kDefaultImage = QStringLiteral("streamIcon-3");
const QString kArrowImage = QStringLiteral("dropDownArrowIcon");

} // namespace

MVDeviceButton::MVDeviceButton(const QString& objectName, QWidget* parent) : QAbstractButton(parent)
{
    setObjectName(objectName);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
}

void MVDeviceButton::setStateImage(const QString& name)
{
    m_stateImage = name;
    // The name is mirrored into a property under the MVImages key, so the image name can be read
    // from the widget's properties.
    setProperty(MVImages::kImageNameProperty, name);
    update();
}

QSize MVDeviceButton::sizeHint() const
{
    return QSize(44, 28);
}

void MVDeviceButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Cleared first, so the list reflects only the most recent paint.
    m_drawn.clear();
    const QString stateName = m_stateImage.isEmpty() ? kDefaultImage : m_stateImage;
    const QColor tint =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    // The pixmaps are loaded for the screen's pixel ratio. Layout below then uses their
    // device-independent sizes, so positions are in logical pixels.
    const qreal dpr = devicePixelRatioF();
    const QPixmap state =
        MVImages::imageWithTintColor(MVImages::pixmap(stateName, dpr), MVImages::isTemplate(stateName), tint);
    const QPixmap arrow = MVImages::imageWithTintColor(MVImages::pixmap(kArrowImage, dpr),
                                                       MVImages::isTemplate(kArrowImage), tint);
    const QSizeF stateSize = state.deviceIndependentSize();
    const QSizeF arrowSize = arrow.deviceIndependentSize();
    // Centres the pair as one group. For example, a 44-pixel-wide button with a 20-pixel state
    // image and an 8-pixel arrow starts at x = 8.
    const double x0 = (width() - stateSize.width() - arrowSize.width()) / 2;
    if (isDown())
        painter.setOpacity(0.7);
    painter.drawPixmap(QPointF(x0, (height() - stateSize.height()) / 2), state);
    m_drawn << stateName;
    painter.drawPixmap(QPointF(x0 + stateSize.width(), (height() - arrowSize.height()) / 2), arrow);
    m_drawn << kArrowImage;
    if (hasFocus()) {
        // The focus ring is drawn at full opacity even while the button is pressed.
        painter.setOpacity(1);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
        // The half-pixel inset puts the 1-pixel line on whole pixels inside the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
}
