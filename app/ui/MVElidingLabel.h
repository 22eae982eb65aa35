#pragma once

#include <QLabel>

// A one-line label that never asks for more width than it is given: a text too long for it is
// shown shortened with an ellipsis (at the end, or in the middle for file names, whose start and
// extension both matter), and the whole text is its tool tip. text() is the whole text.
class MVElidingLabel : public QLabel
{
    Q_OBJECT
public:
    explicit MVElidingLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    // The text as it is shown at the present width.
    QString shownText() const;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    Qt::TextElideMode m_mode;
};
