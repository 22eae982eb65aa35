#pragma once

#include "base/Localizer.h"

#include <QAction>
#include <QMenu>
#include <QString>
#include <QStringList>

namespace mv::test {

// The English text of a strings-table key.
inline QString text(const char* key)
{
    return Localizer::localizedStringForKey(QString::fromLatin1(key));
}

// A menu's entries as the user reads them; separators are "-".
inline QStringList titles(QMenu* menu)
{
    QStringList result;
    for (QAction* action : menu->actions())
        result << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return result;
}

} // namespace mv::test
