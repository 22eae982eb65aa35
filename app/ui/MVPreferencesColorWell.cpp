/*
 * A push button that paints its colour as a swatch over a checkerboard and, when clicked, opens a
 * window-modal colour dialog with an alpha channel. setColor only updates the swatch and tooltip;
 * a different valid colour chosen in the dialog goes through setColor and is then reported by
 * colorChanged.
 */
#include "ui/MVPreferencesColorWell.h"

#include <QColorDialog>
#include <QPainter>
#include <QStyleOptionButton>

MVPreferencesColorWell::MVPreferencesColorWell(QWidget* parent) : QPushButton(parent)
{
    setFixedSize(44, 24);
    connect(this, &QPushButton::clicked, this, &MVPreferencesColorWell::chooseColor);
}

void MVPreferencesColorWell::setColor(const QColor& color)
{
    m_color = color;
    // The tooltip is upper-case ARGB hex, e.g. "#FF336699"; an invalid colour clears it.
    setToolTip(color.isValid() ? color.name(QColor::HexArgb).toUpper() : QString());
    update();
}

void MVPreferencesColorWell::chooseColor()
{
    // A sheet of the preferences window: switching panes waits until it is closed.
    auto* dialog = new QColorDialog(m_color, window());
    dialog->setObjectName(QStringLiteral("colorWellDialog"));
    dialog->setOptions(QColorDialog::ShowAlphaChannel | QColorDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // An invalid or unchanged choice is dropped, so colorChanged fires only on a real change.
    connect(dialog, &QColorDialog::colorSelected, this, [this](const QColor& chosen) {
        if (!chosen.isValid() || chosen == m_color)
            return;
        setColor(chosen);
        emit colorChanged(chosen);
    });
    // open() returns at once; WA_DeleteOnClose frees the dialog when it closes.
    dialog->open();
}

void MVPreferencesColorWell::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    // At the fixed 44×24 size the swatch is 32×14, inset 6 px across and 5 px down.
    const QRect swatch = rect().adjusted(6, 5, -6, -5);
    // A checkerboard under the colour shows its transparency.
    const int cell = 4;
    for (int y = swatch.top(); y <= swatch.bottom(); y += cell)
        for (int x = swatch.left(); x <= swatch.right(); x += cell) {
            // Cells alternate by the parity of their column plus row: the cell 4 px right of the
            // swatch's left edge has (1 + 0) % 2 = 1, so it is light grey.
            const bool dark = ((x - swatch.left()) / cell + (y - swatch.top()) / cell) % 2;
            painter.fillRect(QRect(x, y, cell, cell).intersected(swatch), dark ? Qt::lightGray : Qt::white);
        }
    painter.fillRect(swatch, m_color);
    painter.setPen(palette().color(QPalette::Mid));
    // The outline is shrunk by one pixel so it falls inside the swatch.
    painter.drawRect(swatch.adjusted(0, 0, -1, -1));
}
