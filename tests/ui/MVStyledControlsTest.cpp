// The named colours, the rounded button's look and the tint of template images.
#include "ui/MVButton.h"
#include "ui/MVColors.h"
#include "ui/MVImages.h"
#include "ui/MVServiceButton.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

// The button drawn alone on a transparent image.
QImage render(QWidget& widget)
{
    // The image is premultiplied ARGB, first filled transparent, so any pixel the widget leaves
    // unpainted reads alpha 0. DrawChildren without DrawWindowBackground keeps the widget's
    // palette fill out, so only what the button paints shows.
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Each channel, alpha included, may differ by up to 3 to absorb rounding from antialiasing and
// premultiplied storage. For example, red 64 against 66 passes and 64 against 68 fails.
bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3 && std::abs(a.alpha() - b.alpha()) <= 3;
}

// setForcedDark overrides the system palette for every later test too, so the fixture clears the
// override after each test.
struct Appearance : ::testing::Test
{
    void TearDown() override { MVColors::clearForcedAppearance(); }
};

TEST_F(Appearance, FixedColoursAreTheSameInLightAndDark)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        MVColors::setForcedDark(dark);
        EXPECT_EQ(MVColors::activeItemTextColor(), QColor(32, 133, 243));
        EXPECT_EQ(MVColors::primaryButtonBackgroundColor(), QColor(64, 155, 255));
        EXPECT_EQ(MVColors::pressedPrimaryButtonBackgroundColor(), QColor(45, 130, 224));
        // Only the alpha of the alternate title colour is fixed, at 0.8, whatever its RGB in each
        // mode.
        EXPECT_NEAR(MVColors::secondaryButtonAlternateTitleColor().alphaF(), 0.8, 0.01);
    }
    // The catalogue colours follow the palette.
    MVColors::setForcedDark(false);
    // These two colours are read from the light palette and compared after switching to dark. The
    // dark background must also fall below the middle of the 0–255 lightness range.
    const QColor lightText = MVColors::primaryTextColor();
    const QColor lightBackground = MVColors::serviceWindowBackgroundColor();
    MVColors::setForcedDark(true);
    EXPECT_NE(MVColors::primaryTextColor(), lightText);
    EXPECT_NE(MVColors::serviceWindowBackgroundColor(), lightBackground);
    EXPECT_LT(MVColors::serviceWindowBackgroundColor().lightness(), 128);
}

TEST_F(Appearance, ButtonBackgroundByAppearanceEnabledAndPressed)
{
    MVColors::setForcedDark(false);
    struct Case
    {
        unsigned appearance;
        bool enabled;
        bool pressed;
        // An invalid colour means the disabled case, where the sampled pixel must be fully
        // transparent.
        QColor expected; // invalid: no background
        int radius;
    };
    // Appearances 0 and 1 use the primary and secondary fills, each with a pressed variant, and a
    // radius of 14. Appearance 2 uses the secondary fill with radius 12. Disabled rows draw no
    // background at all.
    const Case cases[] = {
        {0, true, false, MVColors::primaryButtonBackgroundColor(), 14},
        {0, true, true, MVColors::pressedPrimaryButtonBackgroundColor(), 14},
        {0, false, false, QColor(), 14},
        {1, true, false, MVColors::secondaryButtonBackgroundColor(), 14},
        {1, true, true, MVColors::pressedSecondaryButtonBackgroundColor(), 14},
        {2, true, false, MVColors::secondaryButtonBackgroundColor(), 12},
        {2, false, true, QColor(), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "appearance " << c.appearance << " enabled " << c.enabled
                                        << " pressed " << c.pressed);
        MVButton button(QStringLiteral("button"));
        button.resize(150, 28);
        button.setCurrentAppearance(c.appearance);
        button.setEnabled(c.enabled);
        button.setDown(c.pressed);
        EXPECT_EQ(button.cornerRadius(), c.radius);
        // In every case, vibrancy is allowed exactly when the button is disabled.
        EXPECT_EQ(button.allowsVibrancy(), !c.enabled);
        // (3, 14) lies 3 pixels in from the left at half of the 28-pixel height. At mid-height the
        // rounded corners do not cut in, so this pixel is inside the fill.
        const QColor pixel = render(button).pixelColor(3, 14);
        if (c.expected.isValid())
            EXPECT_TRUE(near(pixel, c.expected)) << pixel.name(QColor::HexArgb).toStdString() << " "
                                                 << c.expected.name(QColor::HexArgb).toStdString();
        else
            EXPECT_EQ(pixel.alpha(), 0);
    }
}

TEST_F(Appearance, ButtonDrawsItsTitleOnlyWithAnAttributedTitle)
{
    MVButton button(QStringLiteral("button"));
    button.resize(150, 28);
    // A disabled button has no fill, so any opaque pixel can only come from the title.
    button.setEnabled(false); // no background: only the inside is drawn
    button.setText(QStringLiteral("Start"));
    auto opaquePixels = [&] {
        const QImage image = render(button);
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += image.pixelColor(x, y).alpha() > 0;
        return count;
    };
    // setText alone draws nothing. The title appears only once an attributed title is set.
    EXPECT_EQ(opaquePixels(), 0);
    button.setAttributedTitle(MVAttributedTitle{QStringLiteral("Start"), Qt::black});
    EXPECT_GT(opaquePixels(), 0);
}

TEST_F(Appearance, ServiceButtonFillsEvenWhenDisabled)
{
    MVServiceButton button(QStringLiteral("service"));
    button.resize(100, 24);
    button.setEnabled(false);
    // (2, 12) is at half of the 24-pixel height. The fill shows although the button is disabled,
    // unlike MVButton.
    EXPECT_TRUE(near(render(button).pixelColor(2, 12), MVColors::primaryButtonBackgroundColor()));
    button.setPrimaryButton(false);
    EXPECT_TRUE(near(render(button).pixelColor(2, 12), MVColors::secondaryButtonBackgroundColor()));
}

TEST(Tint, TemplateImagesAreFilledWhereOpaqueOthersComeBackUnchanged)
{
    // An 8×8 transparent pixmap with a 4×4 red square at (2, 2), so (3, 3) is opaque and (0, 0) is
    // transparent.
    QPixmap image(8, 8);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.fillRect(2, 2, 4, 4, Qt::red);
    }
    const QPixmap tinted = MVImages::imageWithTintColor(image, true, QColor(0, 0, 255));
    const QImage pixels = tinted.toImage();
    EXPECT_EQ(pixels.pixelColor(3, 3), QColor(0, 0, 255));
    EXPECT_EQ(pixels.pixelColor(0, 0).alpha(), 0);
    // A different cache key shows a new pixmap was returned, and the red pixel that follows shows
    // the source was not painted over.
    EXPECT_NE(tinted.cacheKey(), image.cacheKey());
    EXPECT_EQ(image.toImage().pixelColor(3, 3), QColor(Qt::red)); // the original is untouched

    // With the template flag false, the same pixmap comes back, cache key and all.
    EXPECT_EQ(MVImages::imageWithTintColor(image, false, Qt::blue).cacheKey(), image.cacheKey());
}

TEST(Tint, NamedImagesExistAndRender)
{
    for (const char* name : {"volumeLow", "volumeHigh", "volumeOff", "iconPlay", "iconPause", "iconStart",
                             "iconStop", "appIcon", "streamIcon-3"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MVImages::pixmap(QString::fromLatin1(name)).isNull());
    }
    // volumeLow is a template image and iconStart is not, which decides whether a tint applies to
    // them.
    EXPECT_TRUE(MVImages::isTemplate(QStringLiteral("volumeLow")));
    EXPECT_FALSE(MVImages::isTemplate(QStringLiteral("iconStart")));
}

} // namespace
