/*
 * Builds a preferences window of five panes, each a grid of right-aligned captions beside controls
 * with a help button at the bottom. Most controls read their setting once when the pane is built
 * and write the user's change straight back to the settings store; some changes also call an
 * optional service, such as restarting discovery or updating the Chromecast subtitle style.
 * Services left empty by the caller get defaults in the constructor. The mirroring audio-status
 * block refreshes whenever two audio notifications arrive. The window frame is saved 500 ms after
 * the last move and again on hide, and is restored once the window is loaded.
 */
#include "ui/MVPreferencesWindowController.h"

#include "base/Localizer.h"
#include "base/MVNetworkUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SoftMeterHelper.h"
#include "media/MVAudioManager.h"
#include "platform/NotificationCenter.h"
#include "platform/StringEncoding.h"
#include "platform/UserDefaults.h"
#include "ui/AudioDriverStatus.h"
#include "ui/HelpLinks.h"
#include "ui/MVImages.h"
#include "ui/MVPreferencesColorWell.h"
#include "ui/MVSubtitleCharsetMenu.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Every pane is fixed to this width; fitPane derives its height at it.
constexpr int kPaneWidth = 600;
// Minimum width of the caption column; the streaming box narrows its own caption column by its
// margins so both line up.
constexpr int kCaptionWidth = 150;
constexpr int kStatusIconSize = 16;
// The size slider works in hundredths of the scale.
constexpr int kScaleSliderMin = 50;
// 50 to 200 covers scales 0.5 to 2.0.
constexpr int kScaleSliderMax = 200;
// The buffer field accepts 1 to 3600 whole seconds, stepping by 10.
constexpr int kBufferMinSeconds = 1;
constexpr int kBufferMaxSeconds = 3600;
constexpr int kBufferStepSeconds = 10;
// Moves less than 500 ms apart restart the timer, so a drag of the window ends in one save.
constexpr int kFrameSaveDelayMs = 500;

QString localized(const char* key)
{
    return Localizer::localizedStringForKey(QLatin1String(key));
}

mv::UserDefaults& store()
{
    return MVUserDefaults::store();
}

QString applicationName()
{
    return QApplication::applicationDisplayName();
}

QLabel* label(QWidget* parent, const char* objectName, const QString& text, bool wrap = false)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(objectName));
    label->setWordWrap(wrap);
    return label;
}

// A note under a control: smaller text, wrapped.
QLabel* note(QWidget* parent, const char* objectName, const QString& text)
{
    // The note's font is 90% of the default, e.g. 13 pt becomes 11.7 pt.
    QLabel* note = label(parent, objectName, text, true);
    QFont font = note->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    note->setFont(font);
    // The text colour, lighter: readable on light and dark palettes alike.
    QPalette palette = note->palette();
    QColor color = palette.color(QPalette::WindowText);
    // 65% opacity of the palette's own text colour, rather than a fixed grey.
    color.setAlphaF(0.65f);
    palette.setColor(QPalette::WindowText, color);
    note->setPalette(palette);
    return note;
}

// A setting that this system cannot act on: shown as stored but disabled, with a one-line note
// under it that says why.
void unavailableHere(QCheckBox* box, QGridLayout* grid, int& row, const char* noteName, const QString& why)
{
    // The box keeps its stored check state; only its interaction is switched off.
    box->setEnabled(false);
    box->setToolTip(why);
    // The note takes column 1 of the current row and advances it, so the caller must already have
    // moved past the box's own row.
    grid->addWidget(note(grid->parentWidget(), noteName, why), row++, 1);
}

// A caption in the left column of a pane.
QLabel* caption(QWidget* parent, const char* objectName, const QString& text)
{
    QLabel* caption = label(parent, objectName, text);
    // Right alignment makes each caption end next to its control.
    caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return caption;
}

// A pane's view: a grid of captions (left) and controls (right), and a help button at the
// bottom right. Its size is the size the pane wants.
QWidget* paneView(QWidget* parent, const char* objectName, QGridLayout** grid)
{
    auto* view = new QWidget(parent);
    view->setObjectName(QLatin1String(objectName));
    auto* layout = new QGridLayout(view);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setHorizontalSpacing(12);
    layout->setVerticalSpacing(8);
    // Only the control column grows; captions keep at least kCaptionWidth.
    layout->setColumnStretch(1, 1);
    layout->setColumnMinimumWidth(0, kCaptionWidth);
    *grid = layout;
    return view;
}

// Gives the pane the size its shown controls need at the pane width.
void fitPane(QWidget* view)
{
    QLayout* layout = view->layout();
    // Invalidating first makes rows that were just hidden or shown count, e.g. after
    // updateAudioStatus hides its info and button.
    layout->invalidate();
    const int height =
        layout->hasHeightForWidth() ? layout->heightForWidth(kPaneWidth) : layout->sizeHint().height();
    // The larger of the computed and minimum heights is used, so the layout is never squeezed
    // below its minimum.
    view->setFixedSize(kPaneWidth, std::max(height, layout->minimumSize().height()));
}

void finishPane(QWidget* view, QGridLayout* grid, QPushButton* help)
{
    // rowCount is the first free row: it becomes an 8 px gap, the help button goes below it, and
    // the stretch after that takes any extra height.
    const int row = grid->rowCount();
    grid->setRowMinimumHeight(row, 8);
    grid->addWidget(help, row + 1, 1, Qt::AlignRight);
    grid->setRowStretch(row + 2, 1);
    fitPane(view);
}

QIcon namedIcon(const QString& name)
{
    // E.g. "prefsGeneralIcon" becomes ":/images/prefsGeneralIcon.svg" in the resources.
    return QIcon(QStringLiteral(":/images/%1.svg").arg(name));
}

// "1.5" or "12": at most one fraction digit, none when it is zero.
QString decimalString(double value, const QLocale& locale)
{
    QLocale format = locale;
    format.setNumberOptions(QLocale::OmitGroupSeparator);
    // One fraction digit, and group separators are left out: 1500.0 gives "1500.0", not "1,500.0".
    QString text = format.toString(value, 'f', 1);
    // The suffix follows the locale: ".0" in English and ",0" where the comma is the decimal
    // point. 12.0 becomes "12.0" and then "12", while 1.5 stays "1.5".
    const QString zero = format.decimalPoint() + format.zeroDigit();
    if (text.endsWith(zero))
        text.chop(zero.size());
    return text;
}

QString colorString(const QColor& color)
{
    // name(HexArgb) gives "#aarrggbb"; the hash is dropped, the digits upper-cased and the hash
    // put back, e.g. "#FF336699", a form QColor parses again in colorWell.
    return QLatin1Char('#') + color.name(QColor::HexArgb).mid(1).toUpper();
}

} // namespace

MVPreferencesWindowController::MVPreferencesWindowController(Services services, QWidget* parent)
    : DSPreferencesController(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("MVPreferencesWindowController"));
    setMinimumContentWidth(kPaneWidth);
    // Each missing service gets a default that calls the real subsystem; callers may supply their
    // own instead.
    if (!m_services.isAudioDriverInstalled)
        m_services.isAudioDriverInstalled = [] {
            // The last answer of the sound server, asked again off this thread; a new answer
            // comes as MVNotificationAudioDriverInstalled.
            return AudioDriverStatus::shared().installedRefreshing(true);
        };
    if (!m_services.hasMicrophoneAccess)
        m_services.hasMicrophoneAccess = [] {
            return MVAudioManager::sharedAudioManager().hasMicrophoneAccess();
        };
    if (!m_services.installAudioDriver)
        m_services.installAudioDriver = [] {
            return MVAudioManager::sharedAudioManager().installAudioDriver();
        };
    if (!m_services.analyticsAvailable)
        m_services.analyticsAvailable = [] { return mv::SoftMeterHelper::sharedInstance() != nullptr; };
    if (!m_services.openUrl)
        m_services.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!m_services.networkInterfaces)
        m_services.networkInterfaces = [] {
            return MVNetworkUtils::availableNetworkInterfacesDisplayNamesDictionary();
        };

    m_frameSaveTimer = new QTimer(this);
    // A single-shot timer restarted on every move saves only after moves stop.
    m_frameSaveTimer->setSingleShot(true);
    m_frameSaveTimer->setInterval(kFrameSaveDelayMs);
    connect(m_frameSaveTimer, &QTimer::timeout, this, &MVPreferencesWindowController::saveFrame);
}

MVPreferencesWindowController::~MVPreferencesWindowController() = default;

void MVPreferencesWindowController::showWindow()
{
    ensureWindowLoaded();
    show();
    // raise and activateWindow bring an already open window to the front.
    raise();
    activateWindow();
}

// --- Window and panes ---

void MVPreferencesWindowController::loadWindow()
{
    // These identifiers must match the lookups elsewhere: updateAudioStatus finds the mirroring
    // pane by "TBIMirroring".
    addPane({makeGeneralPane(), nullptr, QStringLiteral("TBIGeneral"), localized("prefs.general"),
             namedIcon(QStringLiteral("prefsGeneralIcon"))});
    addPane({makeMirroringPane(), nullptr, QStringLiteral("TBIMirroring"), localized("prefs.mirroring"),
             namedIcon(QStringLiteral("prefsMirrIcon"))});
    addPane({makeMediaStreamingPane(), nullptr, QStringLiteral("TBIMedia"), localized("prefs.streaming"),
             namedIcon(QStringLiteral("prefsMediaIcon"))});
    // The DLNA title is the same in every language and is not localized.
    addPane({makeDlnaPane(), nullptr, QStringLiteral("TBIDlna"), QStringLiteral("DLNA"),
             namedIcon(QStringLiteral("prefsDlnaIcon"))});
    addPane({makeSubtitlesPane(), nullptr, QStringLiteral("TBISubtitles"), localized("prefs.subtitles"),
             namedIcon(QStringLiteral("prefsSubsIcon"))});
}

void MVPreferencesWindowController::windowDidLoad()
{
    // The base load runs first, so the panes exist when the audio status and frame are set up.
    DSPreferencesController::windowDidLoad();
    auto& center = mv::NotificationCenter::defaultCenter();
    // Both notifications lead to the same refresh; the observer tokens are kept in m_observers.
    for (const QString& name : {MVNotificationAudioDriverInstalled, MVNotificationMicrophoneAccessGranted})
        m_observers.push_back(
            center.addObserver(name, nullptr, [this](const mv::Notification&) { updateAudioStatus(); }));
    // One refresh now, since the notifications only report later changes.
    updateAudioStatus();
    // restoreFrame reads size() as the pane size, so it runs after the base load.
    restoreFrame();
}

bool MVPreferencesWindowController::paneShouldChange()
{
    // Ends an edit in progress (the buffer field commits its text when it loses the focus).
    if (QWidget* focused = focusWidget())
        focused->clearFocus();
    // Focus goes to the window itself, not to another field.
    setFocus();
    // A visible window-modal dialog, such as a colour well's dialog parented to this window,
    // blocks the switch until it closes.
    for (QDialog* dialog : findChildren<QDialog*>())
        if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal)
            return false;
    return true;
}

void MVPreferencesWindowController::restoreFrame()
{
    const QSize paneSize = size();
    const QByteArray saved = store().dataForKey(kFrameKey);
    // A saved frame brings the window back where the user left it; restoring it also pulls a
    // window from a screen that is gone onto one that is there. The size stays the pane's.
    if (!saved.isEmpty() && restoreGeometry(saved)) {
        // restoreGeometry also restored the saved size; only its top-left is kept.
        setGeometry(QRect(geometry().topLeft(), paneSize));
        return;
    }
    // Without a screen of its own the window uses the primary one; with none at all it stays where
    // it is.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = frameGeometry();
    // Centred on the available area of the screen, frame and title bar included.
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void MVPreferencesWindowController::saveFrame()
{
    // Nothing is saved before the window is loaded.
    if (isWindowLoaded())
        store().setObject(kFrameKey, saveGeometry());
}

void MVPreferencesWindowController::moveEvent(QMoveEvent* event)
{
    DSPreferencesController::moveEvent(event);
    // Moves that happen while the window is hidden do not schedule a save.
    if (isVisible())
        m_frameSaveTimer->start();
}

void MVPreferencesWindowController::hideEvent(QHideEvent* event)
{
    DSPreferencesController::hideEvent(event);
    // A pending save is replaced by an immediate one, so a move in the last 500 ms is not lost.
    m_frameSaveTimer->stop();
    saveFrame();
}

// --- Controls ---

QCheckBox* MVPreferencesWindowController::boundCheckBox(const char* objectName, const QString& titleKey,
                                                        const QString& settingsKey)
{
    auto* box = new QCheckBox(Localizer::localizedStringForKey(titleKey));
    box->setObjectName(QLatin1String(objectName));
    // The stored value is read only here; later changes to the store do not update the box.
    box->setChecked(store().boolForKey(settingsKey));
    // clicked is emitted only for the user's toggles, not for setChecked, so programmatic changes
    // store nothing.
    connect(box, &QCheckBox::clicked, this,
            [settingsKey](bool checked) { store().setBool(settingsKey, checked); });
    return box;
}

QComboBox* MVPreferencesWindowController::tagComboBox(const char* objectName,
                                                      const QList<QPair<qint64, QString>>& items,
                                                      qint64 selectedTag)
{
    auto* combo = new QComboBox;
    combo->setObjectName(QLatin1String(objectName));
    // Each item carries its tag as data; findData matches the selection by tag, not by position.
    for (const auto& [tag, title] : items)
        combo->addItem(title, tag);
    // A stored value that is none of the tags shows no selection (and is left as it is).
    combo->setCurrentIndex(combo->findData(selectedTag));
    return combo;
}

QPushButton* MVPreferencesWindowController::helpButton(const char* objectName, const QString& pane)
{
    auto* button = new QPushButton(QStringLiteral("?"));
    button->setObjectName(QLatin1String(objectName));
    button->setFixedSize(26, 26);
    // The tooltip shows the help page's URL.
    button->setToolTip(helpPage(pane).toString());
    // pane is captured by value, so the button keeps its own copy.
    connect(button, &QPushButton::clicked, this, [this, pane] { m_services.openUrl(helpPage(pane)); });
    return button;
}

MVPreferencesColorWell* MVPreferencesWindowController::colorWell(const char* objectName,
                                                                 const QString& settingsKey)
{
    auto* well = new MVPreferencesColorWell;
    well->setObjectName(QLatin1String(objectName));
    // A missing or unparsable stored string gives an invalid colour, which the well shows with no
    // tooltip.
    QColor color(store().stringForKey(settingsKey));
    well->setColor(color);
    connect(well, &MVPreferencesColorWell::colorChanged, this, [this, settingsKey](const QColor& chosen) {
        // Stored as "#AARRGGBB" through colorString, which parses back the next time the pane is
        // built.
        store().setObject(settingsKey, colorString(chosen));
        chromecastSubtitleStyleDidChange();
    });
    return well;
}

QUrl MVPreferencesWindowController::helpPage(const QString& pane)
{
    // E.g. the pane "dlna" asks HelpLinks for "/mir-vane/preferences-dlna.html".
    return mv::HelpLinks::page(QStringLiteral("/mir-vane/preferences-%1.html").arg(pane));
}

// -1 reads "automatically". Above 1,000,000 the value is shown in Mbps with one fraction digit:
// 1,500,000 is "1.5 Mbps" and 12,000,000 is "12 Mbps". From 1,001 to 1,000,000 it is shown in
// whole kbps, truncated by integer division: 720,000 is "720 kbps" and 1,999 is "1 kbps". Anything
// else is shown in bps.
QString MVPreferencesWindowController::bitrateTitle(qint64 bitrate, const QLocale& locale)
{
    if (bitrate == -1)
        return localized("automatically");
    if (bitrate > 1000000)
        return QStringLiteral("%1 Mbps").arg(decimalString(float(bitrate) / 1000000.0f, locale));
    if (bitrate > 1000 && bitrate <= 1000000)
        return QStringLiteral("%1 kbps").arg(decimalString(double(bitrate / 1000), locale));
    return QStringLiteral("%1 bps").arg(bitrate);
}

// --- General ---

QWidget* MVPreferencesWindowController::makeGeneralPane()
{
    QGridLayout* grid = nullptr;
    QWidget* view = paneView(this, "generalView", &grid);
    int row = 0;

    // The movie-folder row of the original layout has no setting here and is left out.
    grid->addWidget(caption(view, "lblAutoloadSubtitles", localized("prefs.general.autoLoadSubtitles")), row,
                    0);
    // The tags 0, 1 and 2 equal the item positions, and the handler below stores the activated
    // index as the rule; reordering these items would store the wrong rules.
    QComboBox* subtitleRule = tagComboBox("popUpBtnSubtitleNameRule",
                                          {{0, localized("subsNameRule.contain")},
                                           {1, localized("subsNameRule.exactMatch")},
                                           {2, localized("subsNameRule.any")}},
                                          MVUserDefaults::subFileNameRule());
    // activated fires only for the user's choice, not when the pane sets the current index.
    connect(subtitleRule, &QComboBox::activated, this,
            [](int index) { store().setInteger(QStringLiteral("SubtitleFileNameRule"), index); });
    grid->addWidget(subtitleRule, row++, 1, Qt::AlignLeft);
    grid->addWidget(note(view, "lblAutoloadSubtitlesInfo", localized("prefs.general.subsFormats")), row++, 1);

    grid->addWidget(caption(view, "lblAutoloadAudioTracks", localized("prefs.general.autoLoadExternalAudio")),
                    row, 0);
    QComboBox* audioRule = tagComboBox("popUpBtnAudioNameRule",
                                       {{0, localized("audioNameRule.contain")},
                                        {1, localized("audioNameRule.exactMatch")},
                                        {2, localized("audioNameRule.any")}},
                                       MVUserDefaults::externalAudioNameRule());
    connect(audioRule, &QComboBox::activated, this,
            [](int index) { store().setInteger(QStringLiteral("ExternalAudioFileNameRule"), index); });
    grid->addWidget(audioRule, row++, 1, Qt::AlignLeft);
    grid->addWidget(note(view, "lblAutoloadAudioTracksInfo", localized("prefs.general.audioFormats")), row++,
                    1);

    // A 6 px empty row separates each group of settings from the next.
    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblPlayback", localized("prefs.general.playback")), row, 0);
    grid->addWidget(boundCheckBox("checkBoxResumePlayback", QStringLiteral("prefs.general.resumePlayback"),
                                  QStringLiteral("PlaybackResumeEnabled")),
                    row++, 1);

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblOptional", localized("prefs.general.optional")), row, 0);
    QCheckBox* statistics =
        boundCheckBox("checkBoxSendStatistics", QStringLiteral("prefs.general.sendStatistics"),
                      QStringLiteral("SendStatistics"));
    // Connected after boundCheckBox's own handler, so by Qt's connection order the new setting is
    // already stored when analytics restart.
    connect(statistics, &QCheckBox::clicked, this, [this] {
        if (m_services.restartAnalytics)
            m_services.restartAnalytics();
    });
    grid->addWidget(statistics, row++, 1);
    // Asked once, when the pane is built.
    if (!m_services.analyticsAvailable()) {
        // Without the analytics library nothing is sent, whatever the stored setting says.
        statistics->setChecked(false);
        unavailableHere(statistics, grid, row, "lblSendStatisticsNote",
                        localized("prefs.general.sendStatistics.unavailable"));
    }
    QCheckBox* updates =
        boundCheckBox("checkBoxAutoCheckForUpdates", QStringLiteral("prefs.general.autoCheckForUpdates"),
                      QStringLiteral("SUEnableAutomaticChecks"));
    grid->addWidget(updates, row++, 1);
    // This box is always shown as unavailable.
    unavailableHere(updates, grid, row, "lblAutoCheckForUpdatesNote",
                    localized("prefs.general.autoCheckForUpdates.unavailable"));

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblRequests", localized("prefs.general.requests")), row, 0);
    auto* reset = new QPushButton(localized("prefs.general.resetWarnings"));
    reset->setObjectName(QStringLiteral("btnResetWarnings"));
    connect(reset, &QPushButton::clicked, this, &MVPreferencesWindowController::resetAllDialogWarnings);
    grid->addWidget(reset, row++, 1, Qt::AlignLeft);

    finishPane(view, grid, helpButton("btnHelpGeneral", QStringLiteral("general")));
    return view;
}

void MVPreferencesWindowController::resetAllDialogWarnings()
{
    MVUserDefaults::resetDialogWarnings();
}

// --- Mirroring ---

QWidget* MVPreferencesWindowController::makeMirroringPane()
{
    QGridLayout* grid = nullptr;
    QWidget* view = paneView(this, "mirroringView", &grid);
    int row = 0;

    grid->addWidget(caption(view, "lblAudioStatus", localized("prefs.mirroring.audioStatus")), row, 0);
    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    m_imageViewAudioStatus = label(view, "imageViewAudioStatus", QString());
    m_imageViewAudioStatus->setFixedSize(kStatusIconSize, kStatusIconSize);
    status->addWidget(m_imageViewAudioStatus);
    m_lblAudioStatusValue = label(view, "lblAudioStatusValue", QString());
    status->addWidget(m_lblAudioStatusValue, 1);
    grid->addLayout(status, row++, 1);
    m_lblAudioStatusInfo = note(view, "lblAudioStatusInfo", QString());
    grid->addWidget(m_lblAudioStatusInfo, row++, 1);
    // Its text depends on what is missing and is set in updateAudioStatus.
    m_btnFixAudio = new QPushButton(view);
    m_btnFixAudio->setObjectName(QStringLiteral("btnFixAudio"));
    connect(m_btnFixAudio, &QPushButton::clicked, this, &MVPreferencesWindowController::fixAudio);
    grid->addWidget(m_btnFixAudio, row++, 1, Qt::AlignLeft);

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblCaptureOptions", localized("prefs.mirroring.options")), row, 0);
    grid->addWidget(boundCheckBox("checkBoxCaptureCursor",
                                  QStringLiteral("prefs.mirroring.options.captureCursor"),
                                  QStringLiteral("CapturesCursor")),
                    row++, 1);
    QCheckBox* clicks = boundCheckBox("checkBoxCaptureMouseClicks",
                                      QStringLiteral("prefs.mirroring.options.captureMouseClicks"),
                                      QStringLiteral("CapturesMouseClicks"));
    grid->addWidget(clicks, row++, 1);
    unavailableHere(clicks, grid, row, "lblCaptureMouseClicksNote",
                    localized("prefs.mirroring.options.captureMouseClicks.unavailable"));
    grid->addWidget(boundCheckBox("checkBoxScaleToFitTV",
                                  QStringLiteral("prefs.mirroring.options.scaleToFit"),
                                  QStringLiteral("ScaleToFitTV")),
                    row++, 1);

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblResolution", localized("prefs.mirroring.resolution")), row, 0);
    // The tags are stored rather than the positions: -1 automatic, 0 match screen, 1080 or 720
    // lines.
    QComboBox* resolution = tagComboBox("popUpBtnMirroringQuality",
                                        {{-1, localized("automatically")},
                                         {0, localized("resolution.matchScreen")},
                                         {1080, localized("resolution.fullHD")},
                                         {720, localized("resolution.HD")}},
                                        MVUserDefaults::mirroringQuality());
    connect(resolution, &QComboBox::activated, this, [resolution](int index) {
        if (index >= 0)
            MVUserDefaults::setMirroringQuality(resolution->itemData(index).toLongLong());
    });
    grid->addWidget(resolution, row++, 1, Qt::AlignLeft);
    grid->addWidget(note(view, "lblMirroringNote", localized("prefs.mirroring.note")), row++, 1);

    finishPane(view, grid, helpButton("btnHelpMirroring", QStringLiteral("mirroring")));
    return view;
}

void MVPreferencesWindowController::updateAudioStatus()
{
    // Until the mirroring pane is built there is nothing to update; a notification that arrives
    // earlier is ignored.
    if (!m_btnFixAudio)
        return;
    // The default service answers from the last known state and starts a new query, whose answer
    // comes back through a notification and runs this again.
    const bool driverInstalled = m_services.isAudioDriverInstalled();
    const bool microphone = m_services.hasMicrophoneAccess();
    // Three cases: driver and microphone both present means available; a driver without microphone
    // access asks for access; no driver offers to install it.
    const bool available = driverInstalled && microphone;
    const QString image = available ? QStringLiteral("statusAvailable") : QStringLiteral("statusUnavailable");
    MVImages::setLabelImage(m_imageViewAudioStatus, image);
    m_lblAudioStatusValue->setText(available ? localized("prefs.mirroring.audioStatus.enabled")
                                             : localized("prefs.mirroring.audioStatus.disabled"));
    if (available) {
        m_lblAudioStatusInfo->clear();
    } else if (driverInstalled) {
        m_lblAudioStatusInfo->setText(
            Localizer::format(QStringLiteral("prefs.mirroring.noMicrophoneAccess"), {applicationName()}));
        m_btnFixAudio->setText(localized("prefs.mirroring.btnGrantMicrophoneAccess"));
    } else {
        m_lblAudioStatusInfo->setText(localized("prefs.mirroring.audioDriverNotInstalled"));
        m_btnFixAudio->setText(localized("prefs.mirroring.btnInstallDriver"));
    }
    // The block closes up when there is nothing to explain or fix.
    m_lblAudioStatusInfo->setHidden(available);
    m_btnFixAudio->setHidden(available);
    // The pane takes the height it now needs; the window follows when the pane is shown.
    QWidget* view = panes().value(QStringLiteral("TBIMirroring")).contentView();
    if (!view)
        return;
    const int before = view->height();
    fitPane(view);
    // The window is re-laid out only when the height changed and this pane is showing; otherwise
    // nothing visible needs to move.
    if (view->height() != before && currentPaneIdentifier() == QLatin1String("TBIMirroring"))
        changeContentView(view);
}

void MVPreferencesWindowController::fixAudio()
{
    // Without the driver, the button starts its installer and counts one analytics event when that
    // service is set.
    if (!m_services.isAudioDriverInstalled()) {
        if (m_services.sendAnalyticsEvent)
            m_services.sendAnalyticsEvent(QStringLiteral("InstallAudioDriver"), QString(), 1);
        // The installer adds the loopback device; the audio-device listener then posts
        // MVNotificationAudioDriverInstalled, which refreshes the status.
        if (!m_services.installAudioDriver())
            std::printf("Preferences: the audio driver installer could not be started.\n");
        return;
    }
    // A Linux desktop has no per-application microphone permission to grant or to open
    // settings for: with the driver installed there is nothing left to fix here.
}

// --- Media streaming ---

QWidget* MVPreferencesWindowController::makeMediaStreamingPane()
{
    QGridLayout* grid = nullptr;
    QWidget* view = paneView(this, "mediaStreamingView", &grid);
    int row = 0;

    auto* box = new QGroupBox(localized("prefs.streaming.transcoding"), view);
    box->setObjectName(QStringLiteral("boxTranscodingSettings"));
    auto* boxGrid = new QGridLayout(box);
    boxGrid->setColumnStretch(1, 1);
    boxGrid->setHorizontalSpacing(12);
    // The box's captions line up with the pane's, which stand 150 points wide at its left margin.
    boxGrid->setColumnMinimumWidth(0, kCaptionWidth - boxGrid->contentsMargins().left() -
                                          box->contentsMargins().left());
    int boxRow = 0;
    boxGrid->addWidget(
        note(box, "lblTranscodingInfo",
             Localizer::format(QStringLiteral("prefs.streaming.transcoding.info"), {applicationName()})),
        boxRow++, 0, 1, 2);

    boxGrid->addWidget(caption(box, "lblStreamingQuality", localized("prefs.streaming.quality")), boxRow, 0);
    // -1 means automatic and 0 the original size; the heights that follow are shown as e.g.
    // "1080p".
    QList<QPair<qint64, QString>> qualities{{-1, localized("automatically")}, {0, localized("original")}};
    for (const int height : {4320, 2160, 1080, 720, 480, 360, 240, 144})
        qualities.append({height, QStringLiteral("%1p").arg(height)});
    QComboBox* quality =
        tagComboBox("popUpBtnStreamingQuality", qualities, MVUserDefaults::streamingQuality());
    connect(quality, &QComboBox::activated, this, [quality](int index) {
        if (index >= 0)
            MVUserDefaults::setStreamingQuality(quality->itemData(index).toLongLong());
    });
    boxGrid->addWidget(quality, boxRow++, 1, Qt::AlignLeft);

    boxGrid->addWidget(caption(box, "lblStreamingBitrate", localized("prefs.streaming.bitrate")), boxRow, 0);
    QList<QPair<qint64, QString>> bitrates;
    // Titles come from bitrateTitle: -1 is "automatically", 50000000 is "50 Mbps" and 720000 is
    // "720 kbps".
    for (const qint64 bitrate : {-1LL, 50000000LL, 20000000LL, 12000000LL, 10000000LL, 8000000LL, 4000000LL,
                                 3000000LL, 2000000LL, 1500000LL, 720000LL, 320000LL})
        bitrates.append({bitrate, bitrateTitle(bitrate)});
    QComboBox* bitrate = tagComboBox("popUpBtnBitrate", bitrates, MVUserDefaults::streamingBitrate());
    bitrate->setToolTip(localized("prefs.streaming.bitrate.hint"));
    connect(bitrate, &QComboBox::activated, this, [bitrate](int index) {
        if (index >= 0)
            MVUserDefaults::setStreamingBitrate(bitrate->itemData(index).toLongLong());
    });
    boxGrid->addWidget(bitrate, boxRow++, 1, Qt::AlignLeft);

    boxGrid->addWidget(caption(box, "lblStreamingBuffer", localized("prefs.streaming.buffer")), boxRow, 0);
    auto* bufferRow = new QHBoxLayout;
    bufferRow->setSpacing(6);
    // The field with its stepper arrows: an emptied or invalid entry is put back to the stored
    // duration when editing ends, so only whole positive seconds are ever stored.
    auto* buffer = new QSpinBox(box);
    buffer->setObjectName(QStringLiteral("txtFieldStreamingBufferLength"));
    buffer->setRange(kBufferMinSeconds, kBufferMaxSeconds);
    buffer->setSingleStep(kBufferStepSeconds);
    // With keyboard tracking off, valueChanged fires only when an entry is committed, so typing
    // "120" does not store 1 and then 12 along the way.
    buffer->setKeyboardTracking(false);
    buffer->setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    // The stored duration is rounded to whole seconds, e.g. 2.6 becomes 3, and clamped to the
    // range; this happens before the connection, so nothing is written back.
    buffer->setValue(qRound(MVUserDefaults::streamingBufferDuration()));
    buffer->setToolTip(localized("prefs.streaming.buffer.hint"));
    connect(buffer, &QSpinBox::valueChanged, this,
            [](int seconds) { store().setInteger(QStringLiteral("StreamingBufferDuration"), seconds); });
    bufferRow->addWidget(buffer);
    bufferRow->addWidget(label(box, "lblStreamingBufferSec", localized("seconds")));
    bufferRow->addStretch(1);
    boxGrid->addLayout(bufferRow, boxRow++, 1);
    grid->addWidget(box, row++, 0, 1, 2);

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblNativePlayback", localized("prefs.streaming.nativePlayback")), row, 0);
    grid->addWidget(boundCheckBox("checkBoxNativePlayback",
                                  QStringLiteral("prefs.streaming.enableNativePlayback"),
                                  QStringLiteral("UseNativePlayback")),
                    row++, 1);
    grid->addWidget(note(view, "lblNativePlaybackInfo", localized("prefs.streaming.nativePlayback.hint")),
                    row++, 1);

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblSubtitles", localized("prefs.streaming.subtitles")), row, 0);
    QCheckBox* subtitles =
        boundCheckBox("checkBoxEnableSubtitles", QStringLiteral("prefs.streaming.enableSubtitles"),
                      QStringLiteral("EnableSubtitles"));
    subtitles->setToolTip(localized("prefs.streaming.enableSubtitles.hint"));
    // Connected after the box's own storing handler, so toggleSubtitles reads the new setting.
    connect(subtitles, &QCheckBox::clicked, this, &MVPreferencesWindowController::toggleSubtitles);
    grid->addWidget(subtitles, row++, 1);
    m_checkBoxEnableEmbeddedSubsExtraction = boundCheckBox(
        "checkBoxEnableEmbeddedSubsExtraction", QStringLiteral("prefs.streaming.enableSubExtraction"),
        QStringLiteral("EnableSubtitlesExtraction"));
    grid->addWidget(m_checkBoxEnableEmbeddedSubsExtraction, row++, 1);
    grid->addWidget(
        note(view, "lblEmbeddedSubsExtractionInfo", localized("prefs.streaming.subtitleExtraction.note")),
        row++, 1);
    // Sets the initial enabled state once the extraction box exists; it must run after that box is
    // created.
    toggleSubtitles();

    finishPane(view, grid, helpButton("btnHelpMediaStreaming", QStringLiteral("streaming")));
    return view;
}

void MVPreferencesWindowController::toggleSubtitles()
{
    // Extraction can be changed only while streaming subtitles are enabled; its stored value is
    // kept while disabled.
    m_checkBoxEnableEmbeddedSubsExtraction->setEnabled(MVUserDefaults::areSubtitlesEnabledWhenStreaming());
}

// --- DLNA ---

QWidget* MVPreferencesWindowController::makeDlnaPane()
{
    QGridLayout* grid = nullptr;
    QWidget* view = paneView(this, "dlnaSettingsView", &grid);
    int row = 0;

    grid->addWidget(caption(view, "lblDlnaOptions", localized("prefs.dlna.options")), row, 0);
    grid->addWidget(boundCheckBox("checkBoxSendStopBeforePlaying", QStringLiteral("prefs.dlna.sendStop"),
                                  QStringLiteral("SendStopBeforePlayingViaDLNA")),
                    row++, 1);
    grid->addWidget(note(view, "lblSendStopBeforePlayingNote", localized("prefs.dlna.sendStop.hint")), row++,
                    1);

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblDlnaNetworkInterface", localized("prefs.dlna.networkInterface")), row,
                    0);
    m_popUpBtnNetworkInterfaces = new QComboBox(view);
    m_popUpBtnNetworkInterfaces->setObjectName(QStringLiteral("popUpBtnNetworkInterfaces"));
    // Filled before the handler is connected, so the initial selection stores nothing.
    buildNetworkInterfaceMenu();
    connect(m_popUpBtnNetworkInterfaces, &QComboBox::activated, this,
            &MVPreferencesWindowController::preferredNetworkInterfaceDidChange);
    grid->addWidget(m_popUpBtnNetworkInterfaces, row++, 1, Qt::AlignLeft);
    grid->addWidget(note(view, "lblHintDlnaNetworkInterface", localized("prefs.dlna.networkInterface.hint")),
                    row++, 1);

    finishPane(view, grid, helpButton("btnHelpDlna", QStringLiteral("dlna")));
    return view;
}

void MVPreferencesWindowController::buildNetworkInterfaceMenu()
{
    QComboBox* combo = m_popUpBtnNetworkInterfaces;
    combo->clear();
    // The default item has no data, so its itemData gives an empty name.
    combo->addItem(localized("defaultNetworkInterface"));
    const QMap<QString, QString> interfaces = m_services.networkInterfaces();
    if (!interfaces.isEmpty()) {
        // A separator is added only when interfaces are listed.
        combo->insertSeparator(combo->count());
        // The map is ordered by key, so items follow the interface keys; each shows its display
        // name and carries its key.
        for (auto it = interfaces.cbegin(); it != interfaces.cend(); ++it)
            combo->addItem(it.value(), it.key());
    }
    // The stored interface is selected when it is available now; otherwise the default item
    // shows, and the stored name stays until the user chooses.
    const QString preferred = MVUserDefaults::preferredNetworkInterface();
    // An empty stored name, or one not found now, selects the default item at index 0.
    const int index = preferred.isEmpty() ? -1 : combo->findData(preferred);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

void MVPreferencesWindowController::preferredNetworkInterfaceDidChange(int index)
{
    if (index < 0)
        return;
    // The default item has no interface name: the key is removed.
    MVUserDefaults::setPreferredNetworkInterface(m_popUpBtnNetworkInterfaces->itemData(index).toString());
    // Discovery binds to the interface when it starts; every choice starts it afresh.
    if (m_services.restartDiscovery)
        m_services.restartDiscovery();
}

// --- Subtitles ---

QWidget* MVPreferencesWindowController::makeSubtitlesPane()
{
    QGridLayout* grid = nullptr;
    QWidget* view = paneView(this, "subtitlesView", &grid);
    int row = 0;

    grid->addWidget(caption(view, "lblEncoding", localized("prefs.subtitles.encoding")), row, 0);
    m_popUpBtnEncoding = new QComboBox(view);
    m_popUpBtnEncoding->setObjectName(QStringLiteral("popUpBtnEncoding"));
    m_popUpBtnEncoding->clear();
    // The list supplies the items; the stored encoding is matched as qint64 item data, and a value
    // not in the list shows no selection.
    MVSubtitleCharsetMenu::appendCharsetList(m_popUpBtnEncoding);
    m_popUpBtnEncoding->setCurrentIndex(
        m_popUpBtnEncoding->findData(qint64(MVUserDefaults::subtitleFallbackEncoding())));
    connect(m_popUpBtnEncoding, &QComboBox::activated, this,
            &MVPreferencesWindowController::subtitlesEncodingDidChange);
    grid->addWidget(m_popUpBtnEncoding, row++, 1, Qt::AlignLeft);
    grid->addWidget(note(view, "lblEncodingInfo", localized("prefs.subtitles.encoding.note")), row++, 1);

    grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(caption(view, "lblChromecastFont", localized("prefs.subtitles.chromecastFont")), row, 0);
    m_fontFamily = new QLineEdit(MVUserDefaults::chromecastSubtitleFontFamily(), view);
    m_fontFamily->setObjectName(QStringLiteral("txtFieldChromecastFontFamily"));
    m_fontFamily->setMinimumWidth(220);
    // editingFinished fires on Return or when the field loses focus, e.g. in paneShouldChange.
    connect(m_fontFamily, &QLineEdit::editingFinished, this, [this] {
        // Surrounding spaces are dropped, so "  Arial " is stored as "Arial".
        const QString family = m_fontFamily->text().trimmed();
        if (family.isEmpty()) {
            // An emptied field shows the stored family again.
            m_fontFamily->setText(MVUserDefaults::chromecastSubtitleFontFamily());
            return;
        }
        // An unchanged family stores nothing and triggers no style update.
        if (family == MVUserDefaults::chromecastSubtitleFontFamily())
            return;
        store().setObject(QStringLiteral("ChromecastSubtitleFontFamily"), family);
        chromecastSubtitleStyleDidChange();
    });
    grid->addWidget(m_fontFamily, row++, 1, Qt::AlignLeft);
    grid->addWidget(note(view, "lblNoteChromecastFont", localized("prefs.subtitles.chromecastFont.note")),
                    row++, 1);

    grid->addWidget(caption(view, "lblSubtitleSize", localized("prefSubtitlesSize")), row, 0);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(label(view, "lblSubtitleSizeSmall", localized("prefSubSizeSmall")));
    auto* slider = new QSlider(Qt::Horizontal, view);
    slider->setObjectName(QStringLiteral("sliderSubtitleSize"));
    slider->setRange(kScaleSliderMin, kScaleSliderMax);
    slider->setSingleStep(5);
    slider->setPageStep(25);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(25);
    slider->setMinimumWidth(200);
    // The stored scale is multiplied by 100 and rounded, e.g. 1.25 becomes 125; a value outside
    // 50–200 is shown clamped but not stored until the slider moves, because the connection comes
    // after.
    slider->setValue(qRound(MVUserDefaults::subtitleScale() * 100.0));
    // valueChanged fires on each step of a drag, so every step stores and pushes a style update.
    connect(slider, &QSlider::valueChanged, this, [this](int value) {
        MVUserDefaults::setSubtitleScale(value / 100.0);
        chromecastSubtitleStyleDidChange();
    });
    sizeRow->addWidget(slider);
    sizeRow->addWidget(label(view, "lblSubtitleSizeLarge", localized("prefSubSizeLarge")));
    sizeRow->addStretch(1);
    grid->addLayout(sizeRow, row++, 1);

    grid->addWidget(caption(view, "lblSubtitleColor", localized("prefs.subtitles.color")), row, 0);
    auto* colors = new QHBoxLayout;
    colors->setSpacing(6);
    // Each call adds a label, a well bound to its setting, and a 12 px gap to the same row.
    const auto addWell = [&](const char* labelName, const char* key, const char* wellName,
                             const char* setting) {
        colors->addWidget(label(view, labelName, localized(key)));
        colors->addWidget(colorWell(wellName, QLatin1String(setting)));
        colors->addSpacing(12);
    };
    addWell("lblSubtitleText", "prefs.subtitles.text", "colorWellSubtitleText", "SubtitleFontColor");
    addWell("lblSubtitleBorder", "prefs.subtitles.border", "colorWellSubtitleBorder", "SubtitleBorderColor");
    addWell("lblSubtitleBackground", "prefs.subtitles.background", "colorWellSubtitleBackground",
            "SubtitleBackgroundColor");
    colors->addStretch(1);
    grid->addLayout(colors, row++, 1);
    grid->addWidget(note(view, "lblSubtitlesNote", localized("prefs.subtitles.note")), row++, 1);

    finishPane(view, grid, helpButton("btnHelpSubtitles", QStringLiteral("subtitles")));
    return view;
}

void MVPreferencesWindowController::subtitlesEncodingDidChange(int index)
{
    // Nothing chosen (no item, or an item without an encoding) stores nothing.
    if (index < 0)
        return;
    bool ok = false;
    // Items without numeric data, e.g. separators or headings, fail here and store nothing.
    const qint64 tag = m_popUpBtnEncoding->itemData(index).toLongLong(&ok);
    // Only tags from 0 up to but not including kInvalidId are accepted as encodings.
    if (!ok || tag < 0 || quint64(tag) >= mv::StringEncoding::kInvalidId)
        return;
    MVUserDefaults::setSubtitleFallbackEncoding(quint32(tag));
}

void MVPreferencesWindowController::chromecastSubtitleStyleDidChange()
{
    // The service is optional; without it style changes are only stored.
    if (m_services.updateChromecastSubtitleStyle)
        m_services.updateChromecastSubtitleStyle();
}
