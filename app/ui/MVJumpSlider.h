#pragma once

#include <QSlider>

// A horizontal slider whose groove answers a press the way people expect of a time or volume
// control: the knob goes to the point pressed and is held there as if the knob itself had been
// taken, so a click sets the value clicked and a press that goes on into a drag moves on from
// there. The move is a slider move like a drag's (sliderMoved, actionTriggered(SliderMove)), so
// a slider that acts while dragged acts at once and one that waits for the release still waits.
// Keys and the wheel step as any slider does. The panels' time and volume sliders are of this
// kind.
class MVJumpSlider : public QSlider
{
    Q_OBJECT
public:
    explicit MVJumpSlider(QWidget* parent = nullptr);

    // The value whose knob centre lies at that point of the groove (ends included).
    int valueAtPosition(const QPoint& position) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QRect handleRect() const;
};
