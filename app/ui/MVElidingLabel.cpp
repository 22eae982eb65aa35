/*
 * Draws a single-line label whose text is shortened to fit the width it is given. shownText turns
 * line breaks into spaces and elides the result with the chosen mode. Both paintEvent and the tool
 * tip handler use it, so the tool tip appears only when the text is actually shortened.
 */
#include "ui/MVElidingLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

MVElidingLabel::MVElidingLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), m_mode(mode)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The ignored horizontal policy and the zero-width size hints below let layouts shrink the
    // label to any width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QString MVElidingLabel::shownText() const
{
    // One line: line breaks in a file name or a receiver's name are shown as spaces.
    QString line = text();
    line.replace(u'\n', u' ');
    // The contents width excludes margins and frame; the same width is used when painting.
    return fontMetrics().elidedText(line, m_mode, contentsRect().width());
}

QSize MVElidingLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

QSize MVElidingLabel::sizeHint() const
{
    return {0, QLabel::sizeHint().height()};
}

void MVElidingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}

bool MVElidingLabel::event(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QLabel::event(event);
    // The full text is shown only when elision changed it. Otherwise any open tip is hidden.
    if (shownText() != text())
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
    else
        QToolTip::hideText();
    // The tool tip event is consumed, so QLabel's own tool tip handling never runs.
    return true;
}
