#include "ui/PopoverWindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace mv {

// Wraps the popover's content in either a frameless, always-on-top tool window or an ordinary
// framed window. It reports show and hide through didShow and didClose. Hides that happen while
// the window flags change, and show or hide events sent by the window system, are not reported.
// Closing it only hides it.
PopoverWindow::PopoverWindow(bool framed, QWidget* parent) : QWidget(parent), m_framed(framed)
{
    if (framed)
        setWindowFlags(Qt::Window);
    else
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("Mirvane"));
    auto* layout = new QVBoxLayout(this);
    // The frameless window keeps a 1-pixel margin so the stylesheet border is not covered by the
    // content.
    layout->setContentsMargins(framed ? 0 : 1, framed ? 0 : 1, framed ? 0 : 1, framed ? 0 : 1);
    if (!framed) {
        // A plain QWidget paints its stylesheet border only when it has this attribute.
        setAttribute(Qt::WA_StyledBackground);
        setObjectName(QStringLiteral("popoverWindow"));
        setStyleSheet(QStringLiteral("#popoverWindow { border: 1px solid palette(mid); }"));
    }
}

void PopoverWindow::setContent(QWidget* content)
{
    layout()->addWidget(content);
}

void PopoverWindow::setRaised(bool raised)
{
    if (m_raised == raised)
        return;
    m_raised = raised;
    // The requested state is stored even for a framed window, so isRaised still reports what was
    // asked.
    if (m_framed)
        return; // an ordinary window keeps its level
    const bool visible = isVisible();
    const QPoint position = pos();
    m_changingFlags = true;
    // Changing the flags hides a visible window, so its position is saved beforehand and restored
    // before it is shown again. m_changingFlags keeps this round trip from emitting didClose and
    // didShow.
    setWindowFlag(Qt::WindowStaysOnTopHint, raised); // hides the window
    if (visible) {
        move(position);
        show();
        if (raised) {
            // Only a raised window is brought to the front and given focus; a lowered one is just
            // shown again.
            raise();
            activateWindow();
        }
    }
    m_changingFlags = false;
}

void PopoverWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system itself and are not reported.
    if (!m_changingFlags && !event->spontaneous())
        emit didShow();
}

void PopoverWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!m_changingFlags && !event->spontaneous())
        emit didClose();
}

void PopoverWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides: the popover lives for the whole run.
    event->ignore();
    // This hide goes through hideEvent, so closing the window emits didClose.
    hide();
}

void PopoverWindow::keyPressEvent(QKeyEvent* event)
{
    // A framed window passes Escape on to QWidget instead of hiding.
    if (event->key() == Qt::Key_Escape && !m_framed) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace mv
