// The preparing panel's buttons across phases, and the About window.
#include "ui/MVPreparingToStreamViewController.h"
#include "base/Localizer.h"
#include "ui/MVAboutWindowController.h"
#include "ui/MVButton.h"

#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Three phases share one panel, and each closure bumps its own counter, so a count shows whether a
// closure left over from an earlier phase can still run. The second argument of setButton hides
// the button when true, as the visibility checks show.
TEST(PreparingPanel, EachPhaseReplacesTheButtonsActions)
{
    MVPreparingToStreamViewController panel;
    panel.show();
    int firstCancel = 0, secondCancel = 0, secondSkip = 0;

    // A phase with a cancel action only.
    panel.setButton(panel.btnSkip(), true, nullptr);
    panel.setButton(panel.btnCancel(), false, [&] { ++firstCancel; });
    EXPECT_TRUE(panel.btnCancel()->isVisible());
    EXPECT_FALSE(panel.btnSkip()->isVisible());
    EXPECT_FALSE(panel.btnSkip()->hasAction());
    // click() works even on a hidden widget, so this proves the skip button holds no action.
    // firstCancel staying 0 shows that the click did not reach the cancel closure either.
    panel.btnSkip()->click(); // forced: a hidden button does nothing
    EXPECT_EQ(firstCancel, 0);

    // The next phase with both: the clicks run the new actions, once each.
    panel.setButton(panel.btnSkip(), false, [&] { ++secondSkip; });
    panel.setButton(panel.btnCancel(), false, [&] { ++secondCancel; });
    EXPECT_TRUE(panel.btnSkip()->isVisible());
    // QTest::mouseClick sends real press and release events, which only reach a visible widget.
    // The panel was shown at the start for this.
    QTest::mouseClick(panel.btnCancel(), Qt::LeftButton);
    QTest::mouseClick(panel.btnSkip(), Qt::LeftButton);
    // firstCancel is still 0, so the second setButton on cancel replaced the first closure rather
    // than adding to it.
    EXPECT_EQ(firstCancel, 0);
    EXPECT_EQ(secondCancel, 1);
    EXPECT_EQ(secondSkip, 1);

    // A hidden button given an action keeps none.
    panel.setButton(panel.btnCancel(), true, [&] { ++secondCancel; });
    // The button was hidden with a new closure, so the click runs nothing and secondCancel stays
    // at the 1 from the mouse click above.
    panel.btnCancel()->click();
    EXPECT_EQ(secondCancel, 1);
}

TEST(PreparingPanel, ButtonsAreSecondaryWithTheSmallRadius)
{
    MVPreparingToStreamViewController panel;
    for (MVButton* button : {panel.btnSkip(), panel.btnCancel()}) {
        // Appearance 2 is the value that the styled-controls cases pair with the 12-pixel radius
        // instead of 14.
        EXPECT_EQ(button->currentAppearance(), 2u);
        ASSERT_TRUE(button->attributedTitle().has_value());
        // The attributed title must carry the same text as the plain title, because only an
        // attributed title gets drawn.
        EXPECT_EQ(button->attributedTitle()->text, button->text());
        EXPECT_FALSE(button->accessibleName().isEmpty());
    }
    EXPECT_EQ(panel.btnCancel()->text(), Localizer::cancelButtonTitle());
    EXPECT_EQ(panel.btnSkip()->text(), Localizer::localizedStringForKey(QStringLiteral("button.skip")));
}

// The controller takes three strings: name, version and build. The version label shows version and
// build as "1.2 (1234)", set into the localized format.
TEST(AboutWindow, ShowsVersionAndBuildStaysOnTopAndLinksTheLibrariesPage)
{
    MVAboutWindowController about({QStringLiteral("Mirvane"), QStringLiteral("1.2"), QStringLiteral("1234")});
    EXPECT_EQ(about.lblProductName()->text(), QStringLiteral("Mirvane"));
    EXPECT_EQ(about.lblVersion()->text(),
              Localizer::format(QStringLiteral("aboutWindowVersionFormat"), {QStringLiteral("1.2 (1234)")}));
    // This check does not depend on the localized format, so it holds even if the format string
    // changes.
    EXPECT_TRUE(about.lblVersion()->text().contains(QStringLiteral("1.2 (1234)")));
    EXPECT_TRUE(about.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    const QString link = about.textViewThirdPartyLibs()->text();
    // The label text is HTML. Checking for the path with its closing quote pins the end of the
    // href. On failure the whole text is printed.
    EXPECT_TRUE(link.contains(QStringLiteral("/mir-vane/third-party-libraries\""))) << link.toStdString();
    EXPECT_TRUE(link.contains(QStringLiteral("text-decoration:none")));
    // With external links open, a click hands the URL to the desktop without any handler in the
    // window.
    EXPECT_TRUE(about.textViewThirdPartyLibs()->openExternalLinks());
    EXPECT_FALSE(about.lblCopyright()->text().isEmpty());
}

} // namespace
