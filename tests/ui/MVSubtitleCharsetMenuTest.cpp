/*
 * Checks that appendCharsetList copies the entries() table into a QComboBox, with a separator
 * between groups and each encoding stored as item data. The encodings must be distinct and
 * nameable by mv::StringEncoding. An item is enabled only if decode reads a sample in its
 * encoding, and every disabled item carries a tooltip. Appending leaves items already in the combo
 * and does not dedupe a second call.
 */
#include "ui/MVSubtitleCharsetMenu.h"

#include "platform/StringEncoding.h"

#include <QComboBox>
#include <QSet>
#include <QStandardItemModel>
#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

// QComboBox::insertSeparator marks its rows by storing "separator" under
// AccessibleDescriptionRole, which tells separators apart from charset items.
bool isSeparator(const QComboBox& combo, int index)
{
    return combo.itemData(index, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
}

TEST(SubtitleCharsetMenu, AppendsSixtyCharsetsInSeventeenGroupsWithSeparatorsBetween)
{
    QComboBox combo;
    MVSubtitleCharsetMenu::appendCharsetList(&combo);
    // 76 rows are 60 entries plus 16 separators, one between each pair of neighbouring groups
    // among the 17.
    ASSERT_EQ(combo.count(), 76);
    EXPECT_EQ(combo.itemText(0), "Unicode (UTF-8)");
    EXPECT_EQ(combo.itemData(0).toLongLong(), 0x08000100);
    EXPECT_EQ(combo.itemText(75), "Western Europe (Mac)");
    EXPECT_EQ(combo.itemData(75).toLongLong(), 0);

    // Walk the menu against the table: a separator exactly where the group changes.
    const auto entries = MVSubtitleCharsetMenu::entries();
    ASSERT_EQ(entries.size(), 60u);
    QList<int> groupSizes;
    int index = 0;
    // i walks the table and index walks the combo. Index moves one extra step over each separator,
    // and each group change starts a new count in groupSizes.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i].group != entries[i - 1].group) {
            EXPECT_TRUE(isSeparator(combo, index)) << "before " << entries[i].title;
            ++index;
            groupSizes.append(0);
        } else if (i == 0) {
            groupSizes.append(0);
        }
        SCOPED_TRACE(entries[i].title);
        EXPECT_FALSE(isSeparator(combo, index));
        EXPECT_EQ(combo.itemText(index), QString::fromUtf8(entries[i].title));
        EXPECT_EQ(combo.itemData(index).toLongLong(), qint64(entries[i].encoding));
        ++groupSizes.last();
        ++index;
    }
    // The sizes add up to the 60 table entries: 5+3+3+2+4+5+5+5+3+3+5+4+1+3+3+2+4 = 60.
    EXPECT_EQ(groupSizes, (QList<int>{5, 3, 3, 2, 4, 5, 5, 5, 3, 3, 5, 4, 1, 3, 3, 2, 4}));
}

TEST(SubtitleCharsetMenu, TagsAreUniqueAndKnownToTheCharsetLayer)
{
    QSet<quint32> seen;
    for (const MVSubtitleCharsetMenu::Entry& entry : MVSubtitleCharsetMenu::entries()) {
        SCOPED_TRACE(entry.title);
        // A repeated encoding would make two menu items store the same choice.
        EXPECT_FALSE(seen.contains(entry.encoding));
        seen.insert(entry.encoding);
        // The stored choice must be one the subtitle reader can name.
        EXPECT_FALSE(mv::StringEncoding::ianaCharSetNameFromEncoding(entry.encoding).isEmpty());
    }
}

TEST(SubtitleCharsetMenu, EveryEnabledEntryConvertsAndTheOthersAreDisabledWithAReason)
{
    QComboBox combo;
    MVSubtitleCharsetMenu::appendCharsetList(&combo);
    auto* model = qobject_cast<QStandardItemModel*>(combo.model());
    ASSERT_NE(model, nullptr);
    // "Hi" in each Unicode form; every other charset of the menu reads ASCII as it is.
    const std::map<quint32, QByteArray> unicode = {
        {0x08000100, QByteArray("Hi")},
        {0x10000100, QByteArray("\0H\0i", 4)},
        {0x14000100, QByteArray("H\0i\0", 4)},
        {0x18000100, QByteArray("\0\0\0H\0\0\0i", 8)},
        {0x1C000100, QByteArray("H\0\0\0i\0\0\0", 8)},
    };
    QStringList disabled;
    for (int i = 0; i < combo.count(); ++i) {
        if (isSeparator(combo, i))
            continue;
        SCOPED_TRACE(combo.itemText(i).toStdString());
        // The data is read back as a long long and narrowed to the quint32 that the table and the
        // decoder use.
        const auto encoding = quint32(combo.itemData(i).toLongLong());
        const auto sample = unicode.find(encoding);
        const std::optional<QString> text =
            mv::StringEncoding::decode(sample == unicode.end() ? QByteArray("Hi") : sample->second, encoding);
        // An enabled item must decode to exactly "Hi" and have no tooltip. A disabled one must
        // fail to decode and give a reason in its tooltip.
        if (model->item(i)->isEnabled()) {
            EXPECT_EQ(text, std::optional<QString>(QStringLiteral("Hi")));
            EXPECT_TRUE(combo.itemData(i, Qt::ToolTipRole).toString().isEmpty());
        } else {
            EXPECT_FALSE(text.has_value());
            EXPECT_FALSE(combo.itemData(i, Qt::ToolTipRole).toString().isEmpty());
            disabled << combo.itemText(i);
        }
    }
    // The classic Mac sets that no converter here reads; the Mac sets that one reads stay.
    for (const QString& title : disabled)
        EXPECT_TRUE(title.endsWith(QStringLiteral("(Mac)"))) << title.toStdString();
    EXPECT_TRUE(disabled.contains(QStringLiteral("Japanese (Mac)")));
    EXPECT_FALSE(disabled.contains(QStringLiteral("Western Europe (Mac)")));
    EXPECT_FALSE(disabled.contains(QStringLiteral("Cyrillic (Mac)")));
}

TEST(SubtitleCharsetMenu, AppendingTwiceDoublesTheList)
{
    QComboBox combo;
    combo.addItem(QStringLiteral("kept"));
    MVSubtitleCharsetMenu::appendCharsetList(&combo);
    MVSubtitleCharsetMenu::appendCharsetList(&combo);
    // 153 rows: the kept item, then two full copies of 76 rows each. So row 77 starts the second
    // copy and row 152 ends it.
    ASSERT_EQ(combo.count(), 1 + 2 * 76);
    EXPECT_EQ(combo.itemText(0), "kept");
    EXPECT_EQ(combo.itemText(1 + 76), "Unicode (UTF-8)");
    EXPECT_EQ(combo.itemText(2 * 76), "Western Europe (Mac)");
}

} // namespace
