#include "ui/ScreenMirroringInfoViewController.h"

#include "base/Localizer.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

ScreenMirroringInfoViewController::ScreenMirroringInfoViewController(QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("ScreenMirroringInfoViewController"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    m_tip = new QLabel(Localizer::localizedStringForKey(QStringLiteral("screenMirroringTip")), this);
    m_tip->setObjectName(QStringLiteral("lblTip"));
    m_tip->setWordWrap(true);
    m_tip->setTextFormat(Qt::PlainText);
    m_tip->setFixedWidth(240);
    m_tip->setAccessibleName(m_tip->text());
    layout->addWidget(m_tip);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("ScreenMirroringInfoViewController { border: 1px solid palette(mid); "
                                 "background: palette(window); }"));
}

void ScreenMirroringInfoViewController::showRelativeTo(QWidget* anchor)
{
    if (isVisible()) {
        close();
        return;
    }
    adjustSize();
    if (anchor) {
        QPoint at = anchor->mapToGlobal(QPoint(anchor->width() + 4, anchor->height() / 2 - height() / 2));
        if (QScreen* screen = anchor->screen()) {
            const QRect available = screen->availableGeometry();
            if (at.x() + width() > available.right())
                at.setX(anchor->mapToGlobal(QPoint(0, 0)).x() - width() - 4);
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

void ScreenMirroringInfoViewController::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    emit closed();
}
