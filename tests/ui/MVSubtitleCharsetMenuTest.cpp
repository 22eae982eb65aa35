#include "ui/MVSubtitleCharsetMenu.h"

#include "platform/StringEncoding.h"

#include <QComboBox>
#include <QSet>
#include <gtest/gtest.h>

namespace {

bool isSeparator(const QComboBox& combo, int index)
{
    return combo.itemData(index, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
}

TEST(SubtitleCharsetMenu, AppendsSixtyCharsetsInSeventeenGroupsWithSeparatorsBetween)
{
    QComboBox combo;
    MVSubtitleCharsetMenu::appendCharsetList(&combo);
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
    EXPECT_EQ(groupSizes, (QList<int>{5, 3, 3, 2, 4, 5, 5, 5, 3, 3, 5, 4, 1, 3, 3, 2, 4}));
}

TEST(SubtitleCharsetMenu, TagsAreUniqueAndKnownToTheCharsetLayer)
{
    QSet<quint32> seen;
    for (const MVSubtitleCharsetMenu::Entry& entry : MVSubtitleCharsetMenu::entries()) {
        SCOPED_TRACE(entry.title);
        EXPECT_FALSE(seen.contains(entry.encoding));
        seen.insert(entry.encoding);
        // The stored choice must be one the subtitle reader can name.
        EXPECT_FALSE(mv::StringEncoding::ianaCharSetNameFromEncoding(entry.encoding).isEmpty());
    }
}

TEST(SubtitleCharsetMenu, AppendingTwiceDoublesTheList)
{
    QComboBox combo;
    combo.addItem(QStringLiteral("kept"));
    MVSubtitleCharsetMenu::appendCharsetList(&combo);
    MVSubtitleCharsetMenu::appendCharsetList(&combo);
    ASSERT_EQ(combo.count(), 1 + 2 * 76);
    EXPECT_EQ(combo.itemText(0), "kept");
    EXPECT_EQ(combo.itemText(1 + 76), "Unicode (UTF-8)");
    EXPECT_EQ(combo.itemText(2 * 76), "Western Europe (Mac)");
}

} // namespace
