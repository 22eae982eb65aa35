#pragma once

#include <QString>
#include <QtGlobal>

#include <span>

class QComboBox;

// The subtitle charset menu of the preferences: 60 named character sets in 17 groups, English
// titles (not translated), each item's data the numbered string encoding that
// "SubtitleFallbackEncoding" stores (see mv::StringEncoding). A separator stands between two
// groups, none before the first or after the last. A charset that no converter of this system
// reads is listed disabled, with a tool tip that says so.
class MVSubtitleCharsetMenu
{
public:
    MVSubtitleCharsetMenu() = delete;

    struct Entry
    {
        const char* title;
        quint32 encoding;
        int group; // 0 to 16, in menu order
    };

    // The whole list in menu order.
    static std::span<const Entry> entries();

    // Adds an item titled `title` with the data `tag` (a qint64) at the end of the combo box.
    static void appendMenuItemWithTitle(QComboBox* comboBox, const QString& title, qint64 tag);
    // Appends the whole list with its separators to the end of the combo box; it does not empty
    // the combo box first.
    static void appendCharsetList(QComboBox* comboBox);
};
