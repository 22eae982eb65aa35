/*
 * Makes a press on the slider groove move the knob to the pressed point, then hands the press to
 * QSlider as if it had landed on the knob. valueAtPosition() turns a point into a value using the
 * style's groove and handle rectangles. mousePressEvent() sets the slider position first and then
 * replays the press at the handle's new centre.
 */
#include "ui/MVJumpSlider.h"

#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>

MVJumpSlider::MVJumpSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

QRect MVJumpSlider::handleRect() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

int MVJumpSlider::valueAtPosition(const QPoint& position) const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    const bool horizontal = orientation() == Qt::Horizontal;
    const int length = horizontal ? handle.width() : handle.height();
    const int start = horizontal ? groove.x() : groove.y();
    // The end is the last spot where the handle's leading edge can sit. For example, a groove
    // spanning x 0..199 with a 20-wide handle gives start 0 and end 180.
    const int end = (horizontal ? groove.right() : groove.bottom()) - length + 1;
    // Taking off half the handle length treats the pressed point as the knob centre. For example,
    // a press at x 110 becomes position 100 of a 180 span.
    const int point = (horizontal ? position.x() : position.y()) - length / 2;
    return QStyle::sliderValueFromPosition(minimum(), maximum(), point - start, end - start,
                                           option.upsideDown);
}

void MVJumpSlider::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    // Other buttons, an empty range, and presses on the knob itself keep QSlider's own handling.
    if (event->button() != Qt::LeftButton || maximum() <= minimum() || handleRect().contains(point)) {
        QSlider::mousePressEvent(event);
        return;
    }
    // The knob goes to the point first; the press then takes it there like a press on the knob
    // (at its centre, which the value may have rounded away from the point).
    setSliderPosition(valueAtPosition(point));
    // The centre is read again because the value may have rounded the knob away from the pressed
    // point.
    const QPointF centre = handleRect().center();
    QMouseEvent onKnob(event->type(), centre, mapToGlobal(centre), event->button(), event->buttons(),
                       event->modifiers(), event->pointingDevice());
    QSlider::mousePressEvent(&onKnob);
    // The original event's acceptance follows whatever QSlider decided for the replayed press.
    event->setAccepted(onKnob.isAccepted());
}
