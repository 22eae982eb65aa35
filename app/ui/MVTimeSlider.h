#pragma once

#include <QSlider>

// The now-playing panel's time slider. A press on the groove takes the knob to the point pressed
// and holds it there as if the knob itself had been taken, so a click seeks to the time clicked
// (when the button is let go) and a press that goes on into a drag moves on from there. Keys and
// the wheel step as any slider does.
class MVTimeSlider : public QSlider
{
    Q_OBJECT
public:
    explicit MVTimeSlider(QWidget* parent = nullptr);

    // The value whose knob centre lies at that point of the groove (ends included).
    int valueAtPosition(const QPoint& position) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QRect handleRect() const;
};
