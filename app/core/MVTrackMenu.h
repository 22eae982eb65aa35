#pragma once

#include <QList>
#include <QString>

#include <functional>

// One entry of a toolkit-free menu: a title, the value it stands for, a check mark, or a
// separator line; and what choosing it does. The user interface renders a menu of these into
// its own widgets and calls trigger() when the user picks an entry.
struct MVTrackMenuEntry
{
    using Action = std::function<void(const MVTrackMenuEntry& entry)>;

    QString title;
    int value = 0;         // the represented value (a stream's subindex, or a special value)
    bool hasValue = false; // false for entries that stand for no value (add a file, information)
    bool checked = false;
    bool separator = false;
    bool enabled = true;
    Action action; // empty: the entry does nothing (an information line)

    static MVTrackMenuEntry separatorEntry();
    static MVTrackMenuEntry item(const QString& title, int value, Action action);
    static MVTrackMenuEntry command(const QString& title, Action action);
    static MVTrackMenuEntry information(const QString& title); // disabled, without an action
};

// A menu of entries (the subtitle-track, audio-track and media-information menus). Main thread.
class MVTrackMenu
{
public:
    const QList<MVTrackMenuEntry>& entries() const { return m_entries; }
    int count() const { return int(m_entries.size()); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    const MVTrackMenuEntry& at(int index) const { return m_entries.at(index); }

    void clear();
    void append(const MVTrackMenuEntry& entry);

    // The first entry (not a separator) that stands for the value; -1 when none does.
    int indexOfValue(int value) const;
    void uncheckAll();
    // Unchecks every entry, then checks the one at the index (none when out of range).
    void checkOnly(int index);
    // Checks the entry at the index as well (nothing for a separator or an index out of range).
    void check(int index);
    QList<int> checkedIndexes() const;

    // Runs the entry's action, as a click on it would (nothing for separators, disabled entries
    // and indexes out of range). The action gets a copy of the entry: it may refill the menu.
    void trigger(int index) const;

    // Called after every change, so that a shown menu can be rendered again.
    void setChangeHandler(std::function<void()> handler) { m_changed = std::move(handler); }

private:
    void changed() const;

    QList<MVTrackMenuEntry> m_entries;
    std::function<void()> m_changed;
};
