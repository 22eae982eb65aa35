/*
 * Exercises FeedbackDialog with a report holding a crash text, a log excerpt with two
 * secret-bearing lines, and system info. Settings go to a temporary file. The test takes the
 * dialog from an empty address to a valid one and checks the preview for every report part and for
 * the absence of the secrets. It then saves the report, compares the file with the preview, and
 * opens a second dialog to see the address remembered through settings.
 */
#include "ui/FeedbackDialog.h"

#include "platform/UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using mv::FeedbackDialog;
using mv::FeedbackReport;

namespace {

class FeedbackDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Settings live in the temporary directory; the second dialog in the test finds the saved
        // address there.
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath(QStringLiteral("settings.json")));
        report.crashText = QStringLiteral("Mirvane_1.crash:\nSIGSEGV at 0x1\n");
        report.logExcerpt =
            QStringLiteral("2026-01-01 10:00:00.000 connecting\nAuthorization: Bearer abc.def\n"
                           "pairing_secret=feedface\n");
        report.systemInfo = QStringLiteral("System: Debian\n");
    }
    void TearDown() override { mv::UserDefaults::resetStandardForTesting(); }

    QTemporaryDir m_dir;
    FeedbackReport report;
};

TEST_F(FeedbackDialogTest, SavingWaitsForAnAddressAndTheReportShowsAllItHoldsWithoutSecrets)
{
    FeedbackDialog dialog(report, true);
    // The window says where the report goes.
    bool saysFile = false;
    for (QLabel* label : dialog.findChildren<QLabel*>())
        saysFile |= label->text().contains(QStringLiteral("saved to a file you choose"));
    EXPECT_TRUE(saysFile);

    // No address yet: "anonymous" is offered but nothing selected, and saving is off.
    EXPECT_EQ(dialog.emailBox()->itemText(0), "anonymous");
    EXPECT_EQ(dialog.emailBox()->currentText(), "");
    EXPECT_FALSE(dialog.saveButton()->isEnabled());
    // Rejected forms: nothing before or after the @, two @ signs, and the offered anonymous entry
    // itself.
    for (const char* text : {"a@", "@b", "a@b@c", "anonymous"}) {
        dialog.emailBox()->setEditText(QString::fromLatin1(text));
        EXPECT_FALSE(dialog.saveButton()->isEnabled()) << text;
    }
    dialog.emailBox()->setEditText(QStringLiteral("me@example.org"));
    EXPECT_TRUE(dialog.saveButton()->isEnabled());
    dialog.messageBox()->setPlainText(QStringLiteral("It stopped."));

    // What is saved is exactly what the preview shows: everything, and no secret.
    dialog.showDetails(true);
    EXPECT_FALSE(dialog.preview()->isHidden());
    const QString shown = dialog.preview()->toPlainText();
    for (const char* part :
         {"me@example.org", "It stopped.", "SIGSEGV at 0x1", "connecting", "System: Debian"})
        EXPECT_TRUE(shown.contains(QString::fromLatin1(part))) << part;
    EXPECT_FALSE(shown.contains(QStringLiteral("abc.def")));
    EXPECT_FALSE(shown.contains(QStringLiteral("feedface")));
    const QString path = m_dir.filePath(QStringLiteral("report.txt"));
    ASSERT_TRUE(dialog.saveTo(path));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The saved file, decoded as UTF-8, must equal the preview text exactly.
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), shown);

    // Without details only the user's part goes.
    dialog.sendDetailsBox()->setChecked(false);
    EXPECT_FALSE(dialog.preview()->toPlainText().contains(QStringLiteral("SIGSEGV")));
    dialog.showDetails(false);
    EXPECT_TRUE(dialog.preview()->isHidden());

    // The address is offered and selected next time.
    FeedbackDialog next(report, false);
    EXPECT_EQ(next.emailBox()->currentText(), "me@example.org");
    EXPECT_TRUE(next.saveButton()->isEnabled());
}

} // namespace
