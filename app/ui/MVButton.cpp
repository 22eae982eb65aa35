/*
 * Paints the popover's rounded push buttons itself instead of using the style. The background
 * comes from backgroundColor, which depends on the appearance number, the pressed state and the
 * enabled state. The icon and the 13-pixel title are centred as one row. A click runs the stored
 * action, if any. Every setter calls update(), so a change shows at the next paint.
 */
#include "ui/MVButton.h"

#include "ui/MVColors.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

MVButton::MVButton(const QString& objectName, QWidget* parent) : QPushButton(parent)
{
    setObjectName(objectName);
    setFlat(true);
    setCursor(Qt::ArrowCursor);
    // One connection made here serves every later setAction. The lambda reads m_action at click
    // time, so replacing the action needs no reconnect.
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
}

void MVButton::setCurrentAppearance(unsigned appearance)
{
    m_appearance = appearance;
    update();
}

void MVButton::setAttributedTitle(const std::optional<MVAttributedTitle>& title)
{
    m_attributedTitle = title;
    update();
}

void MVButton::setAttributedAlternateTitle(const std::optional<MVAttributedTitle>& title)
{
    m_alternateTitle = title;
    update();
}

void MVButton::setAlternateIcon(const QIcon& icon)
{
    m_alternateIcon = icon;
    update();
}

QFont MVButton::titleFont(const QFont& base)
{
    QFont font = base;
    font.setPixelSize(kTitlePixelSize);
    return font;
}

QColor MVButton::backgroundColor() const
{
    // An invalid colour tells paintEvent to skip the background fill.
    if (!isEnabled())
        return {};
    // Appearance 0 is primary; any other value, including unknown ones, gets the secondary
    // colours.
    if (m_appearance == 0)
        return isDown() ? MVColors::pressedPrimaryButtonBackgroundColor()
                        : MVColors::primaryButtonBackgroundColor();
    return isDown() ? MVColors::pressedSecondaryButtonBackgroundColor()
                    : MVColors::secondaryButtonBackgroundColor();
}

QSize MVButton::sizeHint() const
{
    const QFontMetrics metrics(titleFont(font()));
    const QString title = m_attributedTitle ? m_attributedTitle->text : text();
    const int imageWidth = icon().isNull() ? 0 : iconSize().width() + kImageTitleGap;
    // Width is image, gap, title and one corner radius on each side; height is fixed at 28. For
    // example, a 16-pixel icon and a 40-pixel title at radius 14 give 16 + 4 + 40 + 28 = 88.
    return QSize(imageWidth + metrics.horizontalAdvance(title) + 2 * cornerRadius(), 28);
}

void MVButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = rect();

    const QColor background = backgroundColor();
    if (background.isValid()) {
        QPainterPath path;
        path.addRoundedRect(frame, cornerRadius(), cornerRadius());
        painter.fillPath(path, background);
    }

    // With no attributed title, or an empty plain text, only the background is painted.
    if (text().isEmpty() || !m_attributedTitle)
        return;
    const bool pressed = isDown();
    // The alternate icon and title replace the normal ones only while the button is held down and
    // only when they are set.
    const QIcon& image = pressed && !m_alternateIcon.isNull() ? m_alternateIcon : icon();
    const MVAttributedTitle& title = pressed && m_alternateTitle ? *m_alternateTitle : *m_attributedTitle;

    const bool hasImage = !image.isNull();
    const QSize imageSize = hasImage ? iconSize() : QSize(0, 0);
    const int gap = hasImage ? kImageTitleGap : 0;
    // Measure what is drawn (the plain title may differ from the attributed one).
    const QFont font = titleFont(this->font());
    const QFontMetricsF metrics(font);
    const double titleWidth = std::ceil(metrics.horizontalAdvance(title.text));
    const double titleHeight = std::ceil(metrics.height());

    // The left edge of the image-plus-title row is floored to a whole pixel so that the row
    // centres without blur.
    const double x0 = std::floor((frame.width() - (imageSize.width() + gap + titleWidth)) * 0.5) + frame.x();
    if (hasImage) {
        const QRectF imageRect(x0, std::ceil((frame.height() - imageSize.height()) * 0.5) + frame.y(),
                               imageSize.width(), imageSize.height());
        image.paint(&painter, imageRect.toRect(), Qt::AlignCenter,
                    isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
    painter.setFont(font);
    painter.setPen(title.color);
    // The title box gets one pixel of slack beyond its rounded-up width.
    const QRectF titleRect(x0 + imageSize.width() + gap,
                           std::ceil((frame.height() - titleHeight) * 0.5) + frame.y(), titleWidth + 1,
                           titleHeight);
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title.text);
}
