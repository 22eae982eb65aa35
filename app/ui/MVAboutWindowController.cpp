#include "ui/MVAboutWindowController.h"

#include "base/Localizer.h"
#include "ui/HelpLinks.h"
#include "ui/MVColors.h"
#include "ui/MVImages.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

MVAboutWindowController::MVAboutWindowController(const BundleInfo& info, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("MVAboutWindowController"));
    setWindowTitle(info.name);
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 20);
    layout->setSpacing(6);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("imageViewAppIcon"));
    m_icon->setAlignment(Qt::AlignCenter);
    MVImages::setLabelImage(m_icon, QStringLiteral("appIcon"));
    layout->addWidget(m_icon);

    m_productName = new QLabel(info.name, this);
    m_productName->setObjectName(QStringLiteral("lblProductName"));
    QFont nameFont = m_productName->font();
    nameFont.setPixelSize(18);
    nameFont.setBold(true);
    m_productName->setFont(nameFont);

    const QString version = QStringLiteral("%1 (%2)").arg(info.shortVersion, info.build);
    m_version = new QLabel(Localizer::format(QStringLiteral("aboutWindowVersionFormat"), {version}), this);
    m_version->setObjectName(QStringLiteral("lblVersion"));

    m_thirdParty = new QLabel(this);
    m_thirdParty->setObjectName(QStringLiteral("textViewThirdPartyLibs"));
    m_thirdParty->setTextFormat(Qt::RichText);
    // The link text is HTML-escaped because the label renders rich text. The URL is inserted fully
    // encoded so that it cannot break the attribute.
    m_thirdParty->setText(
        QStringLiteral("<a href=\"%1\" style=\"color:#409BFF; text-decoration:none\">%2</a>")
            .arg(mv::HelpLinks::thirdPartyLibraries().toString(QUrl::FullyEncoded),
                 Localizer::localizedStringForKey(QStringLiteral("aboutWindowThirdParty")).toHtmlEscaped()));
    // Clicks on the link open it in the desktop's browser without any handler in this class.
    m_thirdParty->setOpenExternalLinks(true);
    m_thirdParty->setCursor(Qt::PointingHandCursor);
    QFont smallFont = m_thirdParty->font();
    smallFont.setPixelSize(11);
    m_thirdParty->setFont(smallFont);

    m_copyright = new QLabel(Localizer::localizedStringForKey(QStringLiteral("aboutWindowCopyright")), this);
    m_copyright->setObjectName(QStringLiteral("lblCopyright"));
    m_copyright->setFont(smallFont);

    for (QLabel* label : {m_productName, m_version, m_thirdParty, m_copyright}) {
        label->setAlignment(Qt::AlignCenter);
        // The link label would otherwise expose its HTML markup as its name. It gets the plain
        // localized string instead.
        label->setAccessibleName(
            label == m_thirdParty ? Localizer::localizedStringForKey(QStringLiteral("aboutWindowThirdParty"))
                                  : label->text());
        layout->addWidget(label);
    }
    // Inserted before the link label, adding 8 pixels above the link on top of the normal 6-pixel
    // spacing.
    layout->insertSpacing(layout->indexOf(m_thirdParty), 8);
    setFixedWidth(300);
    applyColours();
}

void MVAboutWindowController::applyColours()
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, MVColors::serviceWindowBackgroundColor());
    setPalette(palette);
    auto colour = [](QLabel* label, const QColor& colour) {
        QPalette labelPalette = label->palette();
        labelPalette.setColor(QPalette::WindowText, colour);
        label->setPalette(labelPalette);
    };
    // The link label is not recoloured; its colour comes from the inline style in its HTML.
    colour(m_productName, MVColors::primaryTextColor());
    colour(m_version, MVColors::secondaryTextColor());
    colour(m_copyright, MVColors::secondaryTextColor());
}

void MVAboutWindowController::mousePressEvent(QMouseEvent* event)
{
    // Movable by its background.
    if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove())
        return;
    QDialog::mousePressEvent(event);
}

void MVAboutWindowController::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // Only palette changes for the whole application trigger a recolour. A palette set directly on
    // this widget does not.
    if (event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
}
