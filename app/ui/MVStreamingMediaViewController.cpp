/*
 * Builds the streaming control panel: a title, a time row (elapsed time, seek slider, and a
 * total-or-remaining toggle) and a control row (mute, volume, previous, play/pause, next, more).
 * Each user action goes to the PanelHost through a member that first checks the host is not null.
 * Playback state comes back through NotificationCenter observers for position, duration and
 * volume. These update labels and sliders under QSignalBlocker, so programmatic changes never
 * trigger a seek. The "more" menu is built afresh from the host's track menus on every click.
 */
#include "ui/MVStreamingMediaViewController.h"

#include "base/Localizer.h"
#include "base/MVExtensionLists.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/MVTrackMenu.h"
#include "media/ZRTimeFormatter.h"
#include "platform/NotificationCenter.h"
#include "ui/MVColors.h"
#include "ui/MVElidingLabel.h"
#include "ui/MVImageButton.h"
#include "ui/MVJumpSlider.h"
#include "ui/MVTrackMenuRenderer.h"
#include "ui/PanelHost.h"
#include "ui/VolumeControls.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

using mv::PanelHost;
using mv::VolumeControls;

namespace {

// A pixel size, applied to every candidate font in timeLabelFont, so each font is measured at the
// size it will be drawn.
constexpr int kTimeFontPixelSize = 11;

// Whether the ten digits take one width in the font, so that a counting time keeps its place.
// The font's fixed-pitch flag does not tell: fontconfig leaves it off for some monospaced fonts.
bool hasDigitsOfOneWidth(const QFont& font)
{
    // Advances are compared exactly as qreal values, so a font whose digits differ by a fraction
    // of a pixel counts as uneven.
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero)
            return false;
    }
    return true;
}

// The font of the time labels: the desktop's fixed font, else its general font, else any
// installed family whose digits take one width (those flagged fixed-pitch first). With none of
// these the general font stays, and the labels reserve room for the widest digits.
QFont timeLabelFont()
{
    // Sizes a copy, so digit widths are checked at the label size rather than at the font's
    // default size.
    const auto sized = [](QFont font) {
        font.setPixelSize(kTimeFontPixelSize);
        return font;
    };
    const QFont general = sized(QApplication::font());
    // The desktop's fixed font is tried before the general one, and the first whose digits are
    // even wins.
    for (const QFont& font : {sized(QFontDatabase::systemFont(QFontDatabase::FixedFont)), general}) {
        if (hasDigitsOfOneWidth(font))
            return font;
    }
    // Only Latin-capable families are scanned. The first pass accepts fixed-pitch families only;
    // the second accepts any other family whose digits happen to be even, such as a proportional
    // font with tabular figures.
    const QStringList families = QFontDatabase::families(QFontDatabase::Latin);
    for (const bool fixedPitch : {true, false}) {
        for (const QString& family : families) {
            const QFont font = sized(QFont(family));
            if (QFontDatabase::isFixedPitch(family) == fixedPitch && hasDigitsOfOneWidth(font))
                return font;
        }
    }
    // The general font is used with uneven digits; the minimum width set in makeTimeLabel then
    // keeps the label from resizing.
    return general;
}

QLabel* makeTimeLabel(const QString& name, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setForegroundRole(QPalette::WindowText); // also inside the toggle button
    label->setFont(font);
    // Room for the longest time in the widest digit, so that the labels keep their width.
    const QFontMetrics metrics(font);
    // Finds the widest digit. For example, if '4' advances 7 px and every other digit 6 px, the
    // template below becomes "-44:44:44" and the minimum width is its advance plus 2.
    QChar widest = QLatin1Char('0');
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) > metrics.horizontalAdvance(widest))
            widest = QLatin1Char(digit);
    }
    // A signed hours:minutes:seconds shape, the longest text the labels reserve room for.
    const QString longest = QStringLiteral("-00:00:00").replace(QLatin1Char('0'), widest);
    label->setMinimumWidth(metrics.horizontalAdvance(longest) + 2);
    return label;
}

} // namespace

MVStreamingMediaViewController::MVStreamingMediaViewController(PanelHost* host, QWidget* parent)
    : QWidget(parent), m_host(host)
{
    setObjectName(QStringLiteral("MVStreamingMediaViewController"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(2);

    // File names lose their middle, so that the start and the extension stay readable.
    m_title = new MVElidingLabel(Qt::ElideMiddle, this);
    m_title->setObjectName(QStringLiteral("lblTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setAccessibleName(QStringLiteral("Title"));
    layout->addWidget(m_title);

    // Elapsed time, the time slider, and the total or remaining time (a click switches).
    auto* timeRow = new QHBoxLayout();
    // Digits of one width, so that the times do not jitter as they count.
    const QFont timeFont = timeLabelFont();
    m_elapsed = makeTimeLabel(QStringLiteral("lblTimeElapsed"), timeFont, this);
    m_elapsed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The range starts empty (0 to 0) until gotMediaLength or setTimeSlider gives it a maximum.
    // Arrow keys move kSeekStepSeconds, and Page keys move six times that.
    m_timeSlider = new MVJumpSlider(this);
    m_timeSlider->setObjectName(QStringLiteral("timeSlider"));
    m_timeSlider->setAccessibleName(QStringLiteral("Position"));
    m_timeSlider->setRange(0, 0);
    m_timeSlider->setSingleStep(kSeekStepSeconds);
    m_timeSlider->setPageStep(6 * kSeekStepSeconds);
    m_toggleTime = new QToolButton(this);
    m_toggleTime->setObjectName(QStringLiteral("btnToggleTimeTotalRemaining"));
    m_toggleTime->setAutoRaise(true);
    m_toggleTime->setFocusPolicy(Qt::TabFocus);
    // The label sits inside the tool button and ignores the mouse, so a click anywhere on it
    // reaches the button and toggles the mode.
    m_totalOrRemaining = makeTimeLabel(QStringLiteral("lblTimeTotalOrRemaining"), timeFont, m_toggleTime);
    m_totalOrRemaining->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* toggleLayout = new QHBoxLayout(m_toggleTime);
    toggleLayout->setContentsMargins(2, 0, 2, 0);
    toggleLayout->addWidget(m_totalOrRemaining);
    // Four pixels wider than the label: the 2 px left and right margins of the button's layout.
    m_toggleTime->setMinimumWidth(m_totalOrRemaining->minimumWidth() + 4);
    timeRow->addWidget(m_elapsed);
    timeRow->addWidget(m_timeSlider, 1);
    timeRow->addWidget(m_toggleTime);
    layout->addLayout(timeRow);

    // Volume and mute on the left, transport in the middle, "more" on the right.
    auto* controls = new QHBoxLayout();
    m_mute = new MVImageButton(QStringLiteral("btnToggleMute"), this);
    m_volumeSlider = VolumeControls::makeVolumeSlider(this);
    m_previous = new MVImageButton(QStringLiteral("btnPrevious"), this);
    m_playPause = new MVImageButton(QStringLiteral("btnPlayPause"), this);
    m_next = new MVImageButton(QStringLiteral("btnNext"), this);
    m_more = new MVImageButton(QStringLiteral("btnMore"), this);
    m_previous->setImageName(QStringLiteral("iconPrevious"));
    m_next->setImageName(QStringLiteral("iconNext"));
    m_more->setImageName(QStringLiteral("iconMore"));
    controls->addWidget(m_mute);
    controls->addWidget(m_volumeSlider);
    controls->addStretch(1);
    controls->addWidget(m_previous);
    controls->addWidget(m_playPause);
    controls->addWidget(m_next);
    controls->addStretch(1);
    controls->addSpacing(m_volumeSlider->width() + 4); // keeps the transport buttons centred
    controls->addWidget(m_more);
    layout->addLayout(controls);

    // Each action goes through a member that checks m_host, so the buttons do nothing when the
    // panel has no host.
    m_previous->setAction([this] { playPrevious(); });
    m_next->setAction([this] { playNext(); });
    m_playPause->setAction([this] { togglePlayPause(); });
    m_mute->setAction([this] { toggleMute(); });
    m_more->setAction([this] { showMoreOptions(); });
    connect(m_toggleTime, &QToolButton::clicked, this, [this] { toggleTotalRemainingTime(); });

    // The sliders answer the user only: drags and clicks (actionTriggered), never setValue().
    connect(m_volumeSlider, &QSlider::actionTriggered, this,
            [this](int) { userDidSetVolume(m_volumeSlider->sliderPosition()); });
    // A drag ends here and seeks once, to the released value, instead of seeking at every
    // movement.
    connect(m_timeSlider, &QSlider::sliderReleased, this, [this] { seekToTime(); });
    connect(m_timeSlider, &QSlider::actionTriggered, this, [this](int action) {
        // Keys and the wheel seek at once; a drag (also one that a press on the groove began,
        // MVJumpSlider) waits for the release.
        if (action == QAbstractSlider::SliderMove || m_timeSlider->isSliderDown())
            return;
        if (m_host)
            m_host->seek(float(m_timeSlider->sliderPosition())); // the value the slider takes next
    });

    // Space toggles playback while focus is anywhere inside this panel; WidgetWithChildrenShortcut
    // keeps the key from being caught outside it.
    auto* space =
        new QShortcut(QKeySequence(Qt::Key_Space), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(space, &QShortcut::activated, this, [this] { togglePlayPause(); });
    // Focus given to the panel goes to the time slider, so arrow keys seek straight away.
    setFocusProxy(m_timeSlider);

    m_previous->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.playPrevious")));
    m_next->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.playNext")));
    m_more->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.more")));
    m_toggleTime->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.currentTime")));
    m_mute->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.toggleMute")));
    // Copied from the accessible names set just above, so those names must be set first.
    m_toggleTime->setToolTip(m_toggleTime->accessibleName());
    m_mute->setToolTip(m_mute->accessibleName());
    // Play/pause keeps the tooltip it already had; setPlayButton below then sets it to the Pause
    // title.
    updateToolTips();

    VolumeControls::showVolumeSetting(m_volumeSlider);
    updateVolumeSliderToolTip();
    updateVolumeButtonImage();
    // Starts with the Pause icon and title, as if playing, until updatePlayPauseButtonState reads
    // the item's state.
    setPlayButton(false);
    applyColours();

    // Both the external-playback and the AirPlay position notifications feed updateTimeline. The
    // tokens are held in m_observers for the life of the panel.
    auto& center = mv::NotificationCenter::defaultCenter();
    for (const QString& name :
         {MVNotificationExternalPlaybackPositionDidChange, MVNotificationAirPlayPositionDidChange})
        m_observers.push_back(center.addObserver(name, nullptr, [this](const mv::Notification& notification) {
            updateTimeline(notification.userInfo);
        }));
    m_observers.push_back(center.addObserver(
        MVNotificationAirPlayDurationDidChange, nullptr,
        [this](const mv::Notification& notification) { updateDuration(notification.userInfo); }));
    m_observers.push_back(center.addObserver(MVNotificationPlayerVolumeDidChange, nullptr,
                                             [this](const mv::Notification&) { volumeDidChange(); }));
}

MVStreamingMediaViewController::~MVStreamingMediaViewController() = default;

void MVStreamingMediaViewController::setTitle(const QString& title)
{
    m_title->setText(title);
}

void MVStreamingMediaViewController::setTimeSlider(int maximum, int value)
{
    // The blocker keeps the programmatic range and value change from emitting signals, so no seek
    // is sent. A negative maximum is clamped to 0, leaving an empty range, and QSlider clamps the
    // value into the range.
    const QSignalBlocker blocker(m_timeSlider);
    m_timeSlider->setRange(0, std::max(0, maximum));
    m_timeSlider->setValue(value);
}

void MVStreamingMediaViewController::updateTimeDisplayStringWithCurrentTime(double current, double total)
{
    // Times are truncated to whole units, so 65.9 becomes 65. In remaining mode the right label
    // gets now minus length, a negative count: at 30 of 100 it shows -70. The total is passed to
    // both formatter calls.
    const int now = int(current);
    const int length = int(total);
    m_elapsed->setText(ZRTimeFormatter::timeStringFromInt(now, length));
    const int right = MVUserDefaults::showsTotalTime() ? length : now - length;
    m_totalOrRemaining->setText(ZRTimeFormatter::timeStringFromInt(right, length));
}

void MVStreamingMediaViewController::updateToolTips()
{
    // The play/pause tooltip is saved first because the loop clears it and it depends on the
    // playing state. The volume slider and mute tooltips stay cleared until their own update
    // methods fill them.
    const QString playPause = m_playPause->toolTip();
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_previous, m_next, m_playPause, m_more, m_volumeSlider, m_mute})
        control->setToolTip(QString());
    m_previous->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.playPrevious")));
    m_next->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.playNext")));
    m_playPause->setToolTip(playPause);
    m_more->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.more")));
}

void MVStreamingMediaViewController::setVolumeControlsEnabled(bool enabled)
{
    // The slider is first reset to the stored volume. The image and both tooltips then follow the
    // new enabled state.
    VolumeControls::showVolumeSetting(m_volumeSlider);
    m_volumeSlider->setEnabled(enabled);
    m_mute->setEnabled(enabled);
    updateVolumeSliderToolTip();
    updateVolumeButtonImage();
    updateVolumeButtonToolTip();
}

void MVStreamingMediaViewController::updatePlayPauseButtonState()
{
    // Nothing changes with no host or no playing item. States other than the three listed also
    // leave the button as it is.
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item)
        return;
    switch (item->state()) {
    case MVPlaylistItemStateNotPlaying:
    case MVPlaylistItemStatePaused:
        setPlayButton(true);
        break;
    case MVPlaylistItemStatePlaying:
        setPlayButton(false);
        break;
    default:
        break;
    }
}

void MVStreamingMediaViewController::setPlayButton(bool play)
{
    const QString text =
        Localizer::localizedStringForKey(play ? QStringLiteral("Play") : QStringLiteral("Pause"));
    m_playPause->setToolTip(text);
    m_playPause->setAccessibleName(text);
    m_playPause->setImageName(play ? QStringLiteral("iconPlay") : QStringLiteral("iconPause"));
}

void MVStreamingMediaViewController::gotMediaLength(double length)
{
    // A zero or negative length is ignored and keeps the previous range.
    if (length <= 0)
        return;
    {
        // Blocks signals only around setRange. If the value was above the new maximum, QSlider
        // clamps it without emitting.
        const QSignalBlocker blocker(m_timeSlider);
        m_timeSlider->setRange(0, int(length));
    }
    // Redraws the labels with the slider's value, which may have been clamped, as the current
    // time.
    updateTimeDisplayStringWithCurrentTime(m_timeSlider->value(), length);
}

void MVStreamingMediaViewController::updateTimeline(const QVariantMap& userInfo)
{
    // Notifications are ignored unless something is playing.
    if (!m_host || !m_host->playingItem())
        return;
    if (userInfo.contains(MVUserInfoKeyPosition)) {
        const double position = userInfo.value(MVUserInfoKeyPosition).toDouble();
        // The total comes from the host, not from the notification.
        updateTimeDisplayStringWithCurrentTime(position, m_host->streamingMediaDuration());
        // The knob stays with the user's hand while the slider is held.
        if (!m_timeSlider->isSliderDown()) {
            const QSignalBlocker blocker(m_timeSlider);
            m_timeSlider->setValue(int(position));
        }
    }
    // A zero duration is skipped. toLongLong truncates, so 0.5 also counts as zero here;
    // gotMediaLength drops any other non-positive value.
    if (userInfo.contains(MVUserInfoKeyDuration) && userInfo.value(MVUserInfoKeyDuration).toLongLong() != 0)
        gotMediaLength(userInfo.value(MVUserInfoKeyDuration).toDouble());
}

void MVStreamingMediaViewController::updateDuration(const QVariantMap& userInfo)
{
    // Unlike updateTimeline, this passes on any value, leaving gotMediaLength to drop non-positive
    // ones.
    if (userInfo.contains(MVUserInfoKeyDuration))
        gotMediaLength(userInfo.value(MVUserInfoKeyDuration).toDouble());
}

void MVStreamingMediaViewController::toggleTotalRemainingTime()
{
    // The mode is stored in MVUserDefaults, which updateTimeDisplayStringWithCurrentTime reads on
    // every update. The labels redraw at once only when there is a host.
    MVUserDefaults::setShowsTotalTime(!MVUserDefaults::showsTotalTime());
    if (m_host)
        updateTimeDisplayStringWithCurrentTime(m_host->currentPosition(), m_host->streamingMediaDuration());
}

void MVStreamingMediaViewController::seekToTime()
{
    // Uses value(), which holds the released position by the time sliderReleased is handled.
    if (m_host)
        m_host->seek(float(m_timeSlider->value()));
}

void MVStreamingMediaViewController::togglePlayPause()
{
    if (m_host)
        m_host->togglePlayPause();
}

void MVStreamingMediaViewController::playPrevious()
{
    if (m_host)
        m_host->playPreviousItem();
}

void MVStreamingMediaViewController::playNext()
{
    if (m_host)
        m_host->playNextItem();
}

void MVStreamingMediaViewController::userDidSetVolume(int value)
{
    if (!m_host)
        return;
    // Passes the host and the chosen level to VolumeControls; the tooltip and image then follow.
    VolumeControls::userDidSetVolume(*m_host, float(value));
    updateVolumeSliderToolTip();
    updateVolumeButtonImage();
}

void MVStreamingMediaViewController::toggleMute()
{
    if (m_host)
        VolumeControls::toggleMute(*m_host, this);
}

void MVStreamingMediaViewController::volumeDidChange()
{
    // While the user holds the volume knob, external changes are ignored so the knob does not jump
    // under the hand.
    if (m_volumeSlider->isSliderDown())
        return;
    // Refreshes only when the stored volume differs from the slider: for example, 50 stored
    // against 40 shown moves the slider to the stored setting.
    if (MVUserDefaults::volume() != float(m_volumeSlider->value())) {
        VolumeControls::showVolumeSetting(m_volumeSlider);
        updateVolumeSliderToolTip();
        updateVolumeButtonImage();
    }
}

void MVStreamingMediaViewController::updateVolumeButtonImage()
{
    // The image is chosen from the stored volume within the slider's bounds.
    m_mute->setImageName(VolumeControls::imageName(MVUserDefaults::volume(), m_volumeSlider->minimum(),
                                                   m_volumeSlider->maximum()));
}

void MVStreamingMediaViewController::updateVolumeSliderToolTip()
{
    // When enabled, shows the level at the slider position. When disabled with an AirPlay sender,
    // explains that volume is unavailable. Otherwise there is no tooltip.
    if (m_volumeSlider->isEnabled())
        m_volumeSlider->setToolTip(VolumeControls::volumeToolTip(m_volumeSlider->sliderPosition()));
    else if (m_host && m_host->senderDeviceType() == MVDeviceTypeAirPlay)
        m_volumeSlider->setToolTip(
            Localizer::localizedStringForKey(QStringLiteral("toolTip.volumeUnavailable")));
    else
        m_volumeSlider->setToolTip(QString());
}

void MVStreamingMediaViewController::updateVolumeButtonToolTip()
{
    // Same three cases as the slider tooltip: the toggle hint, the AirPlay unavailable text, or
    // none.
    if (m_mute->isEnabled())
        m_mute->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.toggleMute")));
    else if (m_host && m_host->senderDeviceType() == MVDeviceTypeAirPlay)
        m_mute->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.volumeUnavailable")));
    else
        m_mute->setToolTip(QString());
}

QMenu* MVStreamingMediaViewController::buildMoreMenu()
{
    // Returns null with no host or no playing item, so showMoreOptions shows nothing.
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item)
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("moreMenu"));
    // The menu deletes itself when closed, so each click builds a new one from the host's current
    // tracks.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    bool subtitleItem = false;
    const MVTrackMenu* subtitles = m_host->subtitleTracksMenu();
    const QString extension = QFileInfo(item->URL().path()).suffix();
    // The subtitles submenu appears only for files whose extension is in the video list, and only
    // when the host offers a non-empty subtitle menu.
    if (MVExtensionLists::isExtension(extension, MVFileClassVideo) && subtitles && !subtitles->isEmpty()) {
        QMenu* submenu =
            menu->addMenu(Localizer::localizedStringForKey(QStringLiteral("mediaContextMenu.subtitles")));
        MVTrackMenuRenderer::fill(submenu, *subtitles);
        subtitleItem = true;
    }
    const MVTrackMenu* audio = m_host->audioTracksMenu();
    // A separator follows the track submenus whenever either of them was added, setting them apart
    // from Info and Show in Finder.
    if (audio && !audio->isEmpty()) {
        QMenu* submenu =
            menu->addMenu(Localizer::localizedStringForKey(QStringLiteral("mediaContextMenu.audio")));
        MVTrackMenuRenderer::fill(submenu, *audio);
        menu->addSeparator();
    } else if (subtitleItem) {
        menu->addSeparator();
    }
    QMenu* info = menu->addMenu(Localizer::localizedStringForKey(QStringLiteral("mediaContextMenu.info")));
    MVTrackMenuRenderer::fill(info, m_host->mediaInfoMenu());
    menu->addAction(Localizer::localizedStringForKey(QStringLiteral("Show in Finder")), this,
                    [this] { showInFinderContextMenuItemAction(); });
    return menu;
}

void MVStreamingMediaViewController::showMoreOptions()
{
    if (QMenu* menu = buildMoreMenu())
        menu->popup(m_more->mapToGlobal(QPoint(0, m_more->height())));
}

void MVStreamingMediaViewController::showInFinderContextMenuItemAction()
{
    // The stream may have stopped while the menu was open: then there is nothing to show.
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item)
        return;
    const QString path = item->URL().toLocalFile();
    // A non-local URL gives an empty path, so it raises the same missing-file alert as a deleted
    // file.
    if (!path.isEmpty() && QFileInfo::exists(path)) {
        m_host->closePopover();
        m_host->revealFile(path);
    } else {
        m_host->runAlertWithTitle(
            Localizer::localizedStringForKey(QStringLiteral("alertFileDoesNotExistTitle")),
            Localizer::localizedStringForKey(QStringLiteral("alertFileDoesNotExistInfo")));
    }
}

void MVStreamingMediaViewController::applyColours()
{
    // The title takes the primary text colour and both time labels take the secondary one.
    QPalette palette = m_title->palette();
    palette.setColor(QPalette::WindowText, MVColors::primaryTextColor());
    m_title->setPalette(palette);
    for (QLabel* label : {m_elapsed, m_totalOrRemaining}) {
        QPalette timePalette = label->palette();
        timePalette.setColor(QPalette::WindowText, MVColors::secondaryTextColor());
        label->setPalette(timePalette);
    }
}

void MVStreamingMediaViewController::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Only application-wide palette changes reapply the colours here; a palette change on this
    // widget alone does not.
    if (event->type() == QEvent::ApplicationPaletteChange)
        applyColours();
}
