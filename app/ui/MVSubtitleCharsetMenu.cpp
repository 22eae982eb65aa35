/*
 * Fills a preferences combo box with a fixed table of named character sets, in table order. A
 * separator goes in wherever the group number changes. Any entry whose encoding the platform
 * string conversion cannot handle is disabled. The table is a compile-time array that entries()
 * exposes as a span. appendCharsetList walks it once and adds each item through
 * appendMenuItemWithTitle, so an item's data is its entry's encoding widened to qint64.
 */
#include "ui/MVSubtitleCharsetMenu.h"

#include "base/Localizer.h"
#include "platform/StringEncoding.h"

#include <QComboBox>
#include <QStandardItemModel>

#include <array>

namespace {

// Rows must stay sorted by group. appendCharsetList compares each row only with the one before it,
// so a group split into two runs would get a separator before each run. The element count is part
// of the type: rows beyond 60 fail to compile, and fewer than 60 leave value-initialized rows at
// the end.
constexpr std::array<MVSubtitleCharsetMenu::Entry, 60> kEntries{{
    {"Unicode (UTF-8)", 0x08000100, 0},
    {"Unicode (UTF-16BE)", 0x10000100, 0},
    {"Unicode (UTF-16LE)", 0x14000100, 0},
    {"Unicode (UTF-32BE)", 0x18000100, 0},
    {"Unicode (UTF-32LE)", 0x1C000100, 0},
    {"Arabic (ISO 8859-6)", 0x0206, 1},
    {"Arabic (Windows-1256)", 0x0506, 1},
    {"Arabic (Mac)", 4, 1},
    {"Baltic (ISO 8859-4)", 0x0204, 2},
    {"Baltic (ISO 8859-13)", 0x020D, 2},
    {"Baltic (Windows-1257)", 0x0507, 2},
    {"Celtic (ISO 8859-14)", 0x020E, 3},
    {"Celtic (Mac)", 39, 3},
    {"Central Europe (ISO 8859-2)", 0x0202, 4},
    {"Central Europe (ISO 8859-16)", 0x0210, 4},
    {"Central Europe (Windows-1250)", 0x0501, 4},
    {"Central Europe (Mac)", 29, 4},
    {"Chinese Simplified (GB18030)", 0x0632, 5},
    {"Chinese Simplified (ISO 2022)", 0x0830, 5},
    {"Chinese Simplified (EUC)", 0x0930, 5},
    {"Chinese Simplified (Windows-936)", 0x0421, 5},
    {"Chinese Simplified (Mac)", 25, 5},
    {"Chinese Traditional (Big5)", 0x0A03, 6},
    {"Chinese Traditional (Big5 HKSCS)", 0x0A06, 6},
    {"Chinese Traditional (EUC)", 0x0931, 6},
    {"Chinese Traditional (Windows-950)", 0x0423, 6},
    {"Chinese Traditional (Mac)", 2, 6},
    {"Cyrillic (ISO 8859-5)", 0x0205, 7},
    {"Cyrillic (Windows-1251)", 0x0502, 7},
    {"Cyrillic (Mac)", 7, 7},
    {"Cyrillic (KOI8-R)", 0x0A02, 7},
    {"Cyrillic (KOI8-U)", 0x0A08, 7},
    {"Greek (ISO 8859-7)", 0x0207, 8},
    {"Greek (Windows-1253)", 0x0503, 8},
    {"Greek (Mac)", 6, 8},
    {"Hebrew (ISO 8859-8)", 0x0208, 9},
    {"Hebrew (Windows-1255)", 0x0505, 9},
    {"Hebrew (Mac)", 5, 9},
    {"Japanese (Shift-JIS)", 0x0A01, 10},
    {"Japanese (ISO 2022)", 0x0820, 10},
    {"Japanese (EUC)", 0x0920, 10},
    {"Japanese (Windows-932)", 0x0420, 10},
    {"Japanese (Mac)", 1, 10},
    {"Korean (ISO 2022)", 0x0840, 11},
    {"Korean (EUC)", 0x0940, 11},
    {"Korean (Windows-949)", 0x0422, 11},
    {"Korean (Mac)", 3, 11},
    {"South Europe (ISO 8859-3)", 0x0203, 12},
    {"Thai (ISO 8859-11)", 0x020B, 13},
    {"Thai (Windows-874/TIS-620)", 0x041D, 13},
    {"Thai (Mac)", 21, 13},
    {"Turkish (ISO 8859-9)", 0x0209, 14},
    {"Turkish (Windows-1254)", 0x0504, 14},
    {"Turkish (Mac)", 35, 14},
    {"Vietnamese (Windows-1258)", 0x0508, 15},
    {"Vietnamese (Mac)", 30, 15},
    {"Western Europe (ISO 8859-1)", 0x0201, 16},
    {"Western Europe (ISO 8859-15)", 0x020F, 16},
    {"Western Europe (Windows-1252)", 0x0500, 16},
    {"Western Europe (Mac)", 0, 16},
}};

} // namespace

// The span views the static array, so it stays valid for the whole run and always lists the rows
// in menu order.
std::span<const MVSubtitleCharsetMenu::Entry> MVSubtitleCharsetMenu::entries()
{
    return kEntries;
}

void MVSubtitleCharsetMenu::appendMenuItemWithTitle(QComboBox* comboBox, const QString& title, qint64 tag)
{
    comboBox->addItem(title, tag);
}

void MVSubtitleCharsetMenu::appendCharsetList(QComboBox* comboBox)
{
    // Starting from the first row's group means no separator goes before the first item. Example:
    // the five Unicode rows share group 0, so the first separator comes only when the Arabic rows
    // (group 1) begin.
    int group = kEntries.front().group;
    for (const Entry& entry : kEntries) {
        if (entry.group != group) {
            // Inserting at count() puts the separator at the end, between the last item of one
            // group and the first of the next.
            comboBox->insertSeparator(comboBox->count());
            group = entry.group;
        }
        appendMenuItemWithTitle(comboBox, QString::fromUtf8(entry.title), qint64(entry.encoding));
        // A charset no converter on this system reads would skip every file it is chosen for.
        if (!mv::StringEncoding::isSupported(entry.encoding)) {
            // The item just added is the last one, because both items and separators are appended
            // at the end.
            const int index = comboBox->count() - 1;
            // Disabling needs the model's item. With any other model type the entry stays
            // selectable, and only the tool tip below marks it.
            if (auto* model = qobject_cast<QStandardItemModel*>(comboBox->model()))
                model->item(index)->setEnabled(false);
            // The tool tip is set whatever the model type, so every unsupported entry carries the
            // localized explanation.
            comboBox->setItemData(
                index, Localizer::localizedStringForKey(QStringLiteral("prefs.subtitles.charsetUnsupported")),
                Qt::ToolTipRole);
        }
    }
}
