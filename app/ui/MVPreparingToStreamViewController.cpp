/*
 * Builds the preparing panel: a centred status label that elides in the middle, above a centred
 * row holding the Skip and Cancel buttons, both hidden until setButton shows them. setButton sets
 * a button's visibility and swaps its action. applyColours paints both button titles and the
 * status text from MVColors. changeEvent runs it again on palette changes, so the colours follow
 * the current palette.
 */
#include "ui/MVPreparingToStreamViewController.h"

#include "base/Localizer.h"
#include "ui/MVButton.h"
#include "ui/MVColors.h"
#include "ui/MVElidingLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

MVPreparingToStreamViewController::MVPreparingToStreamViewController(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MVPreparingToStreamViewController"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 10);
    layout->setSpacing(6);

    // A long receiver or file name is shortened in the middle rather than widening the panel.
    m_status = new MVElidingLabel(Qt::ElideMiddle, this);
    m_status->setObjectName(QStringLiteral("lblStatusText"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setAccessibleName(QStringLiteral("Status"));
    layout->addWidget(m_status);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch();
    m_skip = new MVButton(QStringLiteral("btnSkip"), this);
    m_skip->setText(Localizer::localizedStringForKey(QStringLiteral("button.skip")));
    m_cancel = new MVButton(QStringLiteral("btnCancel"), this);
    m_cancel->setText(Localizer::cancelButtonTitle());
    // Both buttons share the same styling and start hidden, so at first the panel shows only the
    // status line. Each accessible name is copied from the localized title set just above, so the
    // titles must be set before this loop runs.
    for (MVButton* button : {m_skip, m_cancel}) {
        button->setCurrentAppearance(2);
        button->setAccessibleName(button->text());
        button->setFixedHeight(24);
        button->setMinimumWidth(88);
        button->hide();
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    // Called last because applyColours reads the status label and both buttons' titles, so all
    // three must exist by then.
    applyColours();
}

void MVPreparingToStreamViewController::setButton(MVButton* button, bool hidden, std::function<void()> action)
{
    // A null button is ignored.
    if (!button)
        return;
    button->setHidden(hidden);
    // A hidden button is given an empty action, so an action left over from an earlier phase
    // cannot fire. The passed action is dropped in that case.
    button->setAction(hidden ? std::function<void()>() : std::move(action));
}

void MVPreparingToStreamViewController::applyColours()
{
    for (MVButton* button : {m_skip, m_cancel}) {
        // Both the normal and the alternate title are rebuilt from the button's current text, each
        // with its own colour.
        button->setAttributedTitle(MVAttributedTitle{button->text(), MVColors::secondaryButtonTitleColor()});
        button->setAttributedAlternateTitle(
            MVAttributedTitle{button->text(), MVColors::secondaryButtonAlternateTitleColor()});
    }
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText, MVColors::primaryTextColor());
    m_status->setPalette(palette);
}

void MVPreparingToStreamViewController::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A palette change on this widget or on the whole application reapplies the colours. Without
    // this, the titles and the status text would keep the colours they were given at construction.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
}
