#pragma once

#include <QColor>
#include <QPushButton>

// A button that shows a colour (with its transparency) and lets the user choose another one in a
// colour dialog attached to its window. colorChanged is emitted only for the user's choice.
class MVPreferencesColorWell : public QPushButton
{
    Q_OBJECT

public:
    explicit MVPreferencesColorWell(QWidget* parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor& color);

signals:
    void colorChanged(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void chooseColor();

    QColor m_color;
};
