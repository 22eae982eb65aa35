/*
 * Drives the widget alert presenter through real Qt dialogs. runModal and runOpenPanel block in
 * their own event loop, so each test first arms a polling timer that acts on the modal widget once
 * it is visible, then makes the call and checks what comes back. The cases cover the button index
 * and suppression flag returned for clicks and keys, the lone default button, a countdown that
 * retitles a button and then presses it, and the file dialog's options, filters, title and
 * returned paths.
 */
#include "ui/WidgetAlertPresenter.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Acts on the modal dialog once it is up (the presenter's call blocks in its own event loop).
void whenModalShows(std::function<void(QWidget*)> act)
{
    // Heap-allocated with no parent and polled every 10 ms, because the dialog does not exist yet
    // when this returns; the timer only fires once the blocking call spins its event loop.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped and scheduled for deletion before act runs, so the action happens once even if
        // act itself enters an event loop.
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

// Returns the first push button in box whose text equals title, or null when none does.
QPushButton* buttonTitled(QWidget* box, const QString& title)
{
    for (QPushButton* button : box->findChildren<QPushButton*>())
        if (button->text() == title)
            return button;
    return nullptr;
}

// Has two buttons and a suppression title, so the presenter is expected to add a check box.
mv::AlertRequest confirmation()
{
    mv::AlertRequest request;
    request.message = "Remove?";
    request.informativeText = "Really.";
    request.buttons = {"Yes", "No"};
    request.suppressionTitle = "Don't Ask Again";
    return request;
}

TEST(WidgetAlertPresenter, ReportsTheButtonAndTheCheckBox)
{
    struct Case
    {
        const char* press; // a button title, or "Escape"
        bool tick;
        int button;
    };
    // Expected indexes follow the order of request.buttons: Yes is 0 and No is 1. Escape is
    // expected to give No, and Return the first button. Whatever the button, the tick column is
    // expected back as suppressed.
    const Case cases[] = {{"Yes", false, 0}, {"No", true, 1}, {"Escape", true, 1}, {"Return", false, 0}};
    for (const Case& c : cases) {
        whenModalShows([c](QWidget* box) {
            auto* message = qobject_cast<QMessageBox*>(box);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->text(), "Remove?");
            EXPECT_EQ(message->informativeText(), "Really.");
            ASSERT_TRUE(message->checkBox());
            message->checkBox()->setChecked(c.tick);
            const QString press = c.press;
            if (press == "Escape" || press == "Return") {
                QKeyEvent key(QEvent::KeyPress, press == "Escape" ? Qt::Key_Escape : Qt::Key_Return,
                              Qt::NoModifier);
                QApplication::sendEvent(box, &key);
            } else
                buttonTitled(box, press)->click();
        });
        mv::WidgetAlertPresenter presenter;
        const mv::AlertResponse response = presenter.runModal(confirmation());
        EXPECT_EQ(response.button, c.button) << c.press;
        EXPECT_EQ(response.suppressed, c.tick) << c.press;
    }
}

TEST(WidgetAlertPresenter, AnAlertWithoutCheckBoxHasOneOkButton)
{
    whenModalShows([](QWidget* box) {
        auto* message = qobject_cast<QMessageBox*>(box);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->checkBox(), nullptr);
        EXPECT_EQ(message->buttons().size(), 1);
        message->buttons().first()->click();
    });
    // Has no buttons and no suppression title.
    mv::AlertRequest request;
    request.message = "No playable files";
    mv::WidgetAlertPresenter presenter;
    EXPECT_EQ(presenter.runModal(request).button, 0);
}

TEST(WidgetAlertPresenter, ACountdownRetitlesItsButtonAndPressesItAtZero)
{
    mv::AlertRequest request;
    request.message = "Continue playback?";
    request.buttons = {"Continue", "Always Continue", "Restart (3)"};
    request.tickButton = 2;
    request.tickIntervalMs = 5;
    int left = 3;
    QStringList shown; // the counted button's title at each tick
    // Called every tickIntervalMs while the box is up. Each call records the counted button's
    // current title, then returns its next title, or an empty string at zero, which is expected to
    // press tickButton. Traced: the titles seen are Restart (3), (2) and (1), and the values
    // returned are Restart (2), Restart (1) and then empty. So runModal returns 2 without the test
    // pressing anything.
    request.tick = [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                for (QAbstractButton* button : box->buttons())
                    if (button->text().startsWith(QLatin1String("Restart")))
                        shown << button->text();
        --left;
        return left > 0 ? QStringLiteral("Restart (%1)").arg(left) : QString();
    };
    mv::WidgetAlertPresenter presenter;
    EXPECT_EQ(presenter.runModal(request).button, 2);
    EXPECT_EQ(shown, QStringList({"Restart (3)", "Restart (2)", "Restart (1)"}));
}

TEST(WidgetAlertPresenter, TheOpenPanelReturnsChosenFoldersAsTheyAre)
{
    QTemporaryDir dir;
    // Disc holds a BDMV folder, so the test shows that the chosen folder itself comes back and not
    // anything inside it.
    ASSERT_TRUE(QDir(dir.path()).mkpath("Disc/BDMV"));
    whenModalShows([&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->testOption(QFileDialog::ReadOnly));
        EXPECT_TRUE(dialog->nameFilters().join(" ").contains("*.mkv"));
        // Typed into the name field as a user would: selectFile() leaves that field alone once it
        // has the keyboard focus, which the dialog gives it at some moment after it shows.
        dialog->setDirectory(dir.path());
        // The name field is found by the object name Qt gives it in its own widget-based file
        // dialog.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name);
        name->setText(QStringLiteral("Disc"));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    mv::OpenPanelRequest request;
    request.allowedExtensions = {"mkv", "mp3"};
    mv::WidgetAlertPresenter presenter;
    EXPECT_EQ(presenter.runOpenPanel(request), QStringList{dir.filePath("Disc")});

    whenModalShows([](QWidget* widget) { qobject_cast<QDialog*>(widget)->reject(); });
    EXPECT_TRUE(presenter.runOpenPanel(request).isEmpty());
}

TEST(WidgetAlertPresenter, TheOpenPanelShowsItsMessageAndOffersOnlyTheAllowedFiles)
{
    QString title;
    QStringList filters;
    whenModalShows([&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        ASSERT_TRUE(dialog);
        title = dialog->windowTitle();
        filters = dialog->nameFilters();
        dialog->reject();
    });
    mv::OpenPanelRequest request;
    request.canChooseDirectories = false;
    request.allowsMultipleSelection = false;
    // The duplicate srt must appear only once in the single filter, and no media extension such as
    // mkv may be added.
    request.allowedExtensions = {"srt", "ass", "srt"};
    request.message = QStringLiteral("Choose a subtitle file");
    mv::WidgetAlertPresenter presenter;
    EXPECT_TRUE(presenter.runOpenPanel(request).isEmpty());
    EXPECT_EQ(title, QStringLiteral("Choose a subtitle file"));
    ASSERT_EQ(filters.size(), 1);
    EXPECT_TRUE(filters.first().contains("*.srt *.ass"));
    EXPECT_EQ(filters.first().count("*.srt"), 1);
    EXPECT_FALSE(filters.first().contains("*.mkv"));
}

} // namespace
