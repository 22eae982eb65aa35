/*
 * Copies a controller track menu's entries, in order, into a Qt menu, turning separators, enabled
 * and checked flags and optional values into actions.
 */
#include "ui/MVTrackMenuRenderer.h"

#include "core/MVTrackMenu.h"

#include <QMenu>

void MVTrackMenuRenderer::fill(QMenu* into, const MVTrackMenu& menu)
{
    for (const MVTrackMenuEntry& entry : menu.entries()) {
        if (entry.separator) {
            into->addSeparator();
            continue;
        }
        QAction* action = into->addAction(entry.title);
        action->setEnabled(entry.enabled);
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (entry.hasValue)
            action->setData(entry.value);
        if (entry.action)
            QObject::connect(action, &QAction::triggered, action, [entry] { entry.action(entry); });
    }
}
