#pragma once

#include <QColor>
#include <QIcon>
#include <QPushButton>

#include <functional>
#include <optional>

// A title in one colour, drawn in the 13-pixel system font.
struct MVAttributedTitle
{
    QString text;
    QColor color;
};

// The rounded push button of the popover: the Start and Stop button and the Skip and Cancel
// buttons of the preparing panel. Its appearance picks the look:
//   0 primary: blue, corner radius 14, darker while pressed;
//   1 secondary: the secondary background colours, radius 14;
//   2 secondary with the smaller radius 12.
// A disabled button draws no background. The image (icon) and the title are centred together
// as one line with a gap of 4; while pressed the alternate image and alternate title show when
// set. Nothing is drawn inside unless both the plain title (text()) and the attributed title are
// set; the width is measured from the title that is drawn.
//
// The button runs one action when clicked; setting an action replaces the previous one.
class MVButton : public QPushButton
{
    Q_OBJECT
public:
    static constexpr int kImageTitleGap = 4;
    static constexpr int kTitlePixelSize = 13;

    explicit MVButton(const QString& objectName, QWidget* parent = nullptr);

    unsigned currentAppearance() const { return m_appearance; }
    void setCurrentAppearance(unsigned appearance);
    int cornerRadius() const { return m_appearance == 2 ? 12 : 14; }

    void setAttributedTitle(const std::optional<MVAttributedTitle>& title);
    void setAttributedAlternateTitle(const std::optional<MVAttributedTitle>& title);
    const std::optional<MVAttributedTitle>& attributedTitle() const { return m_attributedTitle; }
    const std::optional<MVAttributedTitle>& attributedAlternateTitle() const { return m_alternateTitle; }
    void setAlternateIcon(const QIcon& icon);

    // The one action of a click (an empty action does nothing).
    void setAction(std::function<void()> action) { m_action = std::move(action); }
    bool hasAction() const { return bool(m_action); }

    // The background of the current state: none (invalid) while disabled.
    QColor backgroundColor() const;
    // Vibrancy (translucent desktop materials) has no Qt counterpart; kept as the flag it was:
    // only a disabled button allows it.
    bool allowsVibrancy() const { return !isEnabled(); }
    // The 13-pixel font of the titles.
    static QFont titleFont(const QFont& base);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    unsigned m_appearance = 0;
    std::optional<MVAttributedTitle> m_attributedTitle;
    std::optional<MVAttributedTitle> m_alternateTitle;
    QIcon m_alternateIcon;
    std::function<void()> m_action;
};
