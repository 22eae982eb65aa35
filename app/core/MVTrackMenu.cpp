/*
 * Builds the four kinds of menu entry and keeps the menu's entry list and its check marks. Each
 * factory sets only the fields that set its kind apart and leaves the rest at their defaults:
 * enabled, unchecked, no value, no action. Every method that changes the list ends with changed(),
 * which calls the handler from setChangeHandler when one is set. A shown menu is therefore
 * rendered again after each such call, even when the call changed nothing.
 */
#include "core/MVTrackMenu.h"

MVTrackMenuEntry MVTrackMenuEntry::separatorEntry()
{
    MVTrackMenuEntry entry;
    entry.separator = true;
    entry.enabled = false;
    return entry;
}

MVTrackMenuEntry MVTrackMenuEntry::item(const QString& title, int value, Action action)
{
    MVTrackMenuEntry entry;
    entry.title = title;
    entry.value = value;
    entry.hasValue = true;
    entry.action = std::move(action);
    return entry;
}

MVTrackMenuEntry MVTrackMenuEntry::command(const QString& title, Action action)
{
    MVTrackMenuEntry entry;
    entry.title = title;
    entry.action = std::move(action);
    return entry;
}

MVTrackMenuEntry MVTrackMenuEntry::information(const QString& title)
{
    MVTrackMenuEntry entry;
    entry.title = title;
    entry.enabled = false;
    return entry;
}

void MVTrackMenu::clear()
{
    m_entries.clear();
    changed();
}

void MVTrackMenu::append(const MVTrackMenuEntry& entry)
{
    m_entries.append(entry);
    changed();
}

int MVTrackMenu::indexOfValue(int value) const
{
    for (int i = 0; i < count(); ++i) {
        const MVTrackMenuEntry& entry = m_entries.at(i);
        // hasValue keeps command entries, whose value stays 0, from matching: indexOfValue(0)
        // skips an add-file command and finds only an item made with the value 0.
        if (!entry.separator && entry.hasValue && entry.value == value)
            return i;
    }
    return -1;
}

void MVTrackMenu::uncheckAll()
{
    for (MVTrackMenuEntry& entry : m_entries)
        entry.checked = false;
    changed();
}

void MVTrackMenu::checkOnly(int index)
{
    for (int i = 0; i < count(); ++i)
        m_entries[i].checked = i == index && !m_entries.at(i).separator;
    changed();
}

void MVTrackMenu::check(int index)
{
    if (index < 0 || index >= count() || m_entries.at(index).separator)
        return;
    m_entries[index].checked = true;
    changed();
}

QList<int> MVTrackMenu::checkedIndexes() const
{
    QList<int> result;
    for (int i = 0; i < count(); ++i) {
        if (m_entries.at(i).checked)
            result.append(i);
    }
    return result;
}

void MVTrackMenu::trigger(int index) const
{
    if (index < 0 || index >= count())
        return;
    const MVTrackMenuEntry entry = m_entries.at(index);
    if (entry.separator || !entry.enabled || !entry.action)
        return;
    entry.action(entry);
}

void MVTrackMenu::changed() const
{
    if (m_changed)
        m_changed();
}
