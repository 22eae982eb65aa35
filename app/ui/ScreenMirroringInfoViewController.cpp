/*
 * Builds a small frameless tool-tip window holding one word-wrapped label of fixed width, whose
 * text depends on whether sound is available. Each show method first calls adjustSize so height()
 * matches the wrapped text, then places the window in global coordinates inside the screen's
 * available area. showRelativeTo and showAt close the tip instead when it is already visible,
 * while showBeside always shows it. While the tip is shown, an application-wide event filter
 * closes it on a mouse press not sent to the tip itself, or when the parent's window hides.
 * hideEvent removes the filter and emits closed.
 */
#include "ui/ScreenMirroringInfoViewController.h"

#include "base/Localizer.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

ScreenMirroringInfoViewController::ScreenMirroringInfoViewController(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint)
{
    // The window under the tip keeps the focus, so typing and keyboard navigation are not
    // interrupted by the tip appearing.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("ScreenMirroringInfoViewController"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    m_tip = new QLabel(Localizer::localizedStringForKey(QStringLiteral("screenMirroringTip")), this);
    m_tip->setObjectName(QStringLiteral("lblTip"));
    m_tip->setWordWrap(true);
    m_tip->setTextFormat(Qt::PlainText);
    // With the width fixed, word wrap alone decides the label's height, which adjustSize then
    // turns into the window's height.
    m_tip->setFixedWidth(240);
    m_tip->setAccessibleName(m_tip->text());
    layout->addWidget(m_tip);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("ScreenMirroringInfoViewController { border: 1px solid palette(mid); "
                                 "background: palette(window); }"));
}

void ScreenMirroringInfoViewController::setSoundAvailable(bool available)
{
    m_tip->setText(available
                       ? Localizer::localizedStringForKey(QStringLiteral("screenMirroringTip"))
                       : Localizer::localizedStringForKey(QStringLiteral("screenMirroringTip.noSound")));
    m_tip->setAccessibleName(m_tip->text());
    if (isVisible())
        adjustSize(); // keeps its top left; the other text may take another line
}

void ScreenMirroringInfoViewController::showRelativeTo(QWidget* anchor)
{
    if (isVisible()) {
        close();
        return;
    }
    adjustSize();
    if (anchor) {
        // Places the tip 4 pixels right of the anchor and centred on it vertically: for an anchor
        // 40 high and a tip 60 high, the y offset is 20 - 30 = -10.
        QPoint at = anchor->mapToGlobal(QPoint(anchor->width() + 4, anchor->height() / 2 - height() / 2));
        if (QScreen* screen = anchor->screen()) {
            const QRect available = screen->availableGeometry();
            // When the tip would pass the screen's right edge, it flips to the anchor's left side,
            // 4 pixels away from the anchor.
            if (at.x() + width() > available.right())
                at.setX(anchor->mapToGlobal(QPoint(0, 0)).x() - width() - 4);
            // std::max keeps the upper bound at least the lower one, as std::clamp requires, so a
            // tip taller than the screen is pinned to the top.
            at.setY(std::clamp(at.y(), available.top(),
                               std::max(available.top(), available.bottom() - height())));
        }
        move(at);
    }
    show();
}

void ScreenMirroringInfoViewController::showAt(const QPoint& point)
{
    if (isVisible()) {
        close();
        return;
    }
    adjustSize();
    QPoint at(point.x() + 4, point.y() - height() / 2);
    // When no screen contains the point, the tip is moved there unclamped.
    if (QScreen* screen = QGuiApplication::screenAt(point)) {
        const QRect available = screen->availableGeometry();
        at.setX(
            std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - width())));
        at.setY(
            std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - height())));
    }
    move(at);
    show();
}

void ScreenMirroringInfoViewController::showBeside(const QRect& row, const QRect& window)
{
    adjustSize();
    const int y = row.center().y() - height() / 2;
    QRect available = window;
    if (QScreen* screen = QGuiApplication::screenAt(row.center()))
        available = screen->availableGeometry();
    QPoint at(window.right() + 4, y);
    // right() is inclusive, hence the -1. Example: available right 1919, window right 1500, width
    // 420 gives x 1504 and 1504 + 419 = 1923, so the tip moves to window.left() - 424.
    if (at.x() + width() - 1 > available.right()) {
        at.setX(window.left() - 4 - width());
        if (at.x() < available.left())
            at = QPoint(row.right() - width(), row.bottom() + 4);
    }
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - height())));
    move(at);
    show();
}

void ScreenMirroringInfoViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The filter is installed only while the tip is visible, so a hidden tip sees no events.
    qApp->installEventFilter(this);
}

void ScreenMirroringInfoViewController::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    qApp->removeEventFilter(this);
    emit closed();
}

bool ScreenMirroringInfoViewController::eventFilter(QObject* watched, QEvent* event)
{
    // A press anywhere closes the tip and goes on to where it was meant (a pop-up would swallow it).
    if (event->type() == QEvent::MouseButtonPress && watched != this) {
        // The close is queued and the filter returns false, so the press still reaches its target
        // before the tip goes away.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    } else if (event->type() == QEvent::Hide && parentWidget() && watched == parentWidget()->window()) {
        close(); // the popover closed
    }
    return false;
}
