/*
 * Drives the AirPlay code and password windows, and WidgetCredentialPrompt, which
 * AirPlayCredentials is pointed at for each test. Secrets go to an in-memory store and settings to
 * a temporary JSON file. A test either works the widgets directly or installs an interaction
 * callback. The prompt calls that callback with the dialog it opened, and the callback types and
 * clicks as a user would. The test then checks the answer, the stored values, the captured
 * standard output and the settings file on disk. SetUp sets up the secret store and defaults
 * before registering the prompt, and TearDown unregisters the prompt before resetting them.
 */
#include "airplay/AirPlayCredentials.h"
#include "base/MVUserDefaults.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "ui/AirPlayCodeWindowController.h"
#include "ui/AirPlayPasswordWindowController.h"
#include "ui/WidgetCredentialPrompt.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using mv::AirPlayCodeWindowController;
using mv::AirPlayPasswordWindowController;
using mv::WidgetCredentialPrompt;

namespace {

class AirPlayCredentialWindowsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the reset below, so the store rebuilt there can see the memory choice.
        qputenv("MIRVANE_SECRETS", "memory");
        mv::SecretStore::resetForTesting();
        // Settings go to a file inside the temporary directory, so the last test can read them
        // back from disk.
        m_settings = m_dir.filePath(QStringLiteral("settings.json"));
        mv::UserDefaults::resetStandardForTesting(m_settings);
        // Registers the fixture's prompt, so AirPlayCredentials::promptUser opens these widget
        // windows and runs whatever interaction the test installed.
        AirPlayCredentials::setPrompt(&prompt);
    }
    void TearDown() override
    {
        // Unregistered first. The prompt is a member destroyed after TearDown, so leaving it set
        // would leave AirPlayCredentials pointing at a dead object.
        AirPlayCredentials::setPrompt(nullptr);
        // The reset without a path drops the temporary settings file chosen in SetUp.
        mv::UserDefaults::resetStandardForTesting();
        mv::SecretStore::resetForTesting();
    }

    QTemporaryDir m_dir;
    QString m_settings;
    // Declared after the directory and path, so it is constructed after them and destroyed before
    // them.
    WidgetCredentialPrompt prompt;
};

// OK follows the field: typing enables it, deleting every character disables it, a single space
// enables it; the password field hides its text and is marked sensitive.
TEST_F(AirPlayCredentialWindowsTest, OkIsEnabledExactlyWhenTheFieldHoldsText)
{
    AirPlayCodeWindowController code;
    AirPlayPasswordWindowController password;
    // Pairs each window's text field with its OK button, so the same keystroke sequence runs on
    // both windows.
    const QList<std::pair<QLineEdit*, QPushButton*>> windows = {
        {code.textFieldCode(), code.btnOK()}, {password.secureTextFieldPasswd(), password.btnOK()}};
    for (const auto& [field, ok] : windows) {
        // The field is empty at construction, so OK starts disabled.
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClicks(field, "12");
        EXPECT_TRUE(ok->isEnabled());
        // Two backspaces remove both characters of "12", leaving the field empty.
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_Backspace);
        EXPECT_FALSE(ok->isEnabled());
        // A lone space counts as text: OK is enabled with no trimming.
        QTest::keyClicks(field, " ");
        EXPECT_TRUE(ok->isEnabled());
        // Both fields carry the sensitive-data hint, including the code field, whose echo mode is
        // not checked.
        EXPECT_TRUE(field->inputMethodHints() & Qt::ImhSensitiveData);
    }
    EXPECT_EQ(password.secureTextFieldPasswd()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(code.windowTitle(), "AirPlay Code");
    EXPECT_EQ(password.windowTitle(), "AirPlay Password");
    EXPECT_EQ(password.checkBoxRememberPasswd()->text(), "Remember this password");
}

// The windows end with -1000 on OK and -1001 on Cancel; the prompt answers the text only on OK.
TEST_F(AirPlayCredentialWindowsTest, OkAndCancelGiveTheirCodes)
{
    // The prompt is reused across passes, so each pass installs a fresh interaction that captures
    // ok.
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        // Stands in for the user on the dialog the prompt opened. The ASSERT only returns from the
        // lambda, so a wrong window type fails the test without ending the loop.
        prompt.setInteractionForTesting([ok](QDialog* window) {
            auto* code = qobject_cast<AirPlayCodeWindowController*>(window);
            ASSERT_TRUE(code);
            EXPECT_EQ(code->labelInfo()->text(), "Enter the code shown on Kitchen.");
            // 4711 is typed in both passes, so the empty text on Cancel shows the prompt drops the
            // typed input.
            QTest::keyClicks(code->textFieldCode(), "4711");
            QTest::mouseClick(ok ? code->btnOK() : code->btnCancel(), Qt::LeftButton);
        });
        // The label passed here is the text the callback expects to find in labelInfo.
        const AirPlayCredentialPrompt::Answer answer = prompt.askForCode("Enter the code shown on Kitchen.");
        EXPECT_EQ(answer.result, ok ? -1000 : -1001);
        EXPECT_EQ(answer.text, ok ? "4711" : "");
    }
    // The interaction still installed is the Cancel one from the loop's last pass, so promptUser
    // meets a cancel and must answer nothing.
    AirPlayCredentials::Receiver receiver{"Kitchen", "127.0.0.1", 7000, false, false, true};
    EXPECT_FALSE(AirPlayCredentials::promptUser(receiver, 0)) << "a cancelled prompt answers nothing";
}

// "Remember" keeps the password in the secret store under "address:port", not in the settings
// file, and no secret reaches the log; a second prompt after a failure says so.
TEST_F(AirPlayCredentialWindowsTest, RememberStoresThePasswordInTheSecretStoreOnly)
{
    QStringList labels;
    // Every prompt types the same password, ticks Remember and presses OK. It records the label,
    // so the first prompt and the retry can be told apart.
    prompt.setInteractionForTesting([&labels](QDialog* window) {
        auto* password = qobject_cast<AirPlayPasswordWindowController*>(window);
        ASSERT_TRUE(password);
        labels.append(password->labelDeviceRequiresPasswd()->text());
        QTest::keyClicks(password->secureTextFieldPasswd(), "hunter2-secret");
        password->checkBoxRememberPasswd()->setChecked(true);
        QTest::mouseClick(password->btnOK(), Qt::LeftButton);
    });
    AirPlayCredentials::Receiver receiver{"Living Room", "127.0.0.1", 7000, true, false, false};
    // Capture spans both prompts, the stored read and savePairing, so the log checks cover every
    // call here that handles a secret.
    testing::internal::CaptureStdout();
    const std::optional<QString> first = AirPlayCredentials::promptUser(receiver, 0);
    // The second argument is 1 here and 0 above, and the label checks expect the not-accepted
    // wording only for this call.
    const std::optional<QString> second = AirPlayCredentials::promptUser(receiver, 1);
    const std::optional<QString> stored = AirPlayCredentials::storedPassword(receiver);
    // The pairing is 64 'K' bytes, so any run of "KKKK" in the settings file would show it leaked
    // there.
    AirPlayCredentials::savePairing("AA:BB", QByteArray(64, 'K'));
    const QString log = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_EQ(first, "hunter2-secret");
    EXPECT_EQ(second, "hunter2-secret");
    EXPECT_EQ(stored, "hunter2-secret");
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0], "Living Room requires a password.");
    EXPECT_TRUE(labels[1].startsWith("The password was not accepted")) << labels[1].toStdString();
    EXPECT_EQ(MVUserDefaults::airPlayDevicePasswords().value("127.0.0.1:7000").toString(), "hunter2-secret");
    EXPECT_EQ(AirPlayCredentials::storedPairing("AA:BB"), QByteArray(64, 'K'));
    EXPECT_TRUE(log.contains("Password saved: 127.0.0.1:7000")) << log.toStdString();
    EXPECT_FALSE(log.contains("hunter2")) << log.toStdString();

    // Flushes the defaults to disk first, so the file read reflects every write made above.
    mv::UserDefaults::standard().synchronize();
    QFile settings(m_settings);
    const QByteArray file = settings.open(QIODevice::ReadOnly) ? settings.readAll() : QByteArray();
    EXPECT_FALSE(file.contains("hunter2"));
    EXPECT_FALSE(file.contains("KKKK"));
}

} // namespace
