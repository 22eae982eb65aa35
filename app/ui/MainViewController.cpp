/*
 * Builds the main view: a button bar, an outline of screens and playlist items, and a fixed-height
 * controls area that shows one of three panels (preparing, now playing, mirroring). Commands go to
 * the MainViewHost, and many entry points do nothing while the host is null. The view keeps only
 * UI state: the current panel, the action title that progress is appended to, the tip's row and
 * per-kind discovery errors. Notifications rebuild the rows or the device button, and
 * reloadPlaylist maps the selection back by the items and screens it stood for. Device menus store
 * each receiver's identity in the action data and look the receiver up again when one is chosen.
 */
#include "ui/MainViewController.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVScreenAdditions.h"
#include "core/AppDelegate.h"
#include "core/MVTrackMenu.h"
#include "platform/NotificationCenter.h"
#include "ui/HelpLinks.h"
#include "ui/MVButton.h"
#include "ui/MVColors.h"
#include "ui/MVDeviceButton.h"
#include "ui/MVImageButton.h"
#include "ui/MVImages.h"
#include "ui/MVMirroringViewController.h"
#include "ui/MVOutlineView.h"
#include "ui/MVPreparingToStreamViewController.h"
#include "ui/MVStreamingMediaViewController.h"
#include "ui/MVTrackMenuRenderer.h"
#include "ui/MainViewHost.h"
#include "ui/OutlineDelegate.h"
#include "ui/PathKindCache.h"
#include "ui/PlaylistOutlineModel.h"
#include "ui/ScreenMirroringInfoViewController.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <cmath>

using mv::DeviceListEntry;
using mv::DeviceSelection;

namespace {

// changeViewController indexes this with the panel tag itself for tags PanelPreparing through
// PanelMirroring, so the order must follow those tags' values. The mirroring slot is not read
// there, because that panel reports its own height.
constexpr int kPanelHeights[] = {76, MVStreamingMediaViewController::kPanelHeight,
                                 MVMirroringViewController::kPanelHeight};
// The controls area starts at this height, and tags without a table entry fall back to it.
constexpr int kDefaultPanelHeight = 76;

// The device button's searching animation, in order. animationTimerFired finds the current image
// here to pick the next one, so a name used elsewhere that is not in this list stops the
// animation.
const QStringList& animationImages()
{
    static const QStringList frames = {QStringLiteral("streamIcon-0"), QStringLiteral("streamIcon-1"),
                                       QStringLiteral("streamIcon-2"), QStringLiteral("streamIcon-3")};
    return frames;
}

// Puts the app's display name into the About, Home Page, Help and Quit titles.
QString applicationName()
{
    return QGuiApplication::applicationDisplayName();
}

// The order in which receivers are scanned for the device button and listed in the device menu, so
// it also decides which receiver counts as first.
constexpr MVDeviceType kDeviceKinds[] = {MVDeviceTypeAirPlay, MVDeviceTypeChromecast, MVDeviceTypeDlna,
                                         MVDeviceTypeRoku};

// Whether the entry is the selected receiver: AirPlay and Chromecast by address and port, DLNA and
// Roku by UDN.
bool isSelected(const DeviceListEntry& entry, const DeviceSelection& selection)
{
    if (entry.selection.type != selection.type)
        return false;
    // AirPlay and Chromecast entries match on address and port; every other type, including None,
    // matches on UDN.
    if (selection.type == MVDeviceTypeAirPlay || selection.type == MVDeviceTypeChromecast)
        return entry.selection.address == selection.address && entry.selection.port == selection.port;
    return entry.selection.udn == selection.udn;
}

// Packs a receiver's identity into a map that can travel in a QAction's data;
// selectionFromIdentity reads it back. The type is stored as qint64 to match how it is read.
QVariantMap identity(const DeviceSelection& selection)
{
    return {{QStringLiteral("deviceType"), qint64(selection.type)},
            {QStringLiteral("address"), selection.address},
            {QStringLiteral("port"), selection.port},
            {QStringLiteral("udn"), selection.udn}};
}

// A map without deviceType yields MVDeviceTypeNone, which selectDevice treats as nothing to look
// up. Missing strings become empty and a missing port becomes 0.
DeviceSelection selectionFromIdentity(const QVariantMap& map)
{
    DeviceSelection selection;
    selection.type =
        MVDeviceType(map.value(QStringLiteral("deviceType"), qint64(MVDeviceTypeNone)).toLongLong());
    selection.address = map.value(QStringLiteral("address")).toString();
    selection.port = map.value(QStringLiteral("port")).toLongLong();
    selection.udn = map.value(QStringLiteral("udn")).toString();
    return selection;
}

// AirPlay gets a locked variant when password protected. DLNA, Roku and any other type share the
// smart TV image.
QString deviceImage(const DeviceListEntry& entry)
{
    switch (entry.selection.type) {
    case MVDeviceTypeAirPlay:
        return entry.passwordProtected ? QStringLiteral("deviceIconAtvPwd") : QStringLiteral("deviceIconAtv");
    case MVDeviceTypeChromecast:
        return QStringLiteral("deviceIconChromecast");
    default:
        return QStringLiteral("deviceIconSmartTv");
    }
}

} // namespace

// Builds the widgets in layout order, then the hidden panels, the settings menu, shortcuts and
// timers. Only after that does it load state and register observers, so a handler that fires finds
// every member built.
MainViewController::MainViewController(mv::MainViewHost* host, QWidget* parent)
    : QWidget(parent), m_host(host)
{
    setObjectName(QStringLiteral("MainViewController"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The bar: settings and device buttons on the left, add files and start/stop on the right.
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(8, 8, 8, 8);
    bar->setSpacing(4);
    m_settings = new MVImageButton(QStringLiteral("btnSettings"), this);
    m_settings->setImageName(QStringLiteral("iconSettings"));
    m_device = new MVDeviceButton(QStringLiteral("btnDevice"), this);
    m_addFiles = new MVImageButton(QStringLiteral("btnAddFiles"), this);
    m_addFiles->setImageName(QStringLiteral("iconAddFiles"));
    m_toggleStreaming = new MVButton(QStringLiteral("btnToggleStreaming"), this);
    m_toggleStreaming->setFixedHeight(28);
    bar->addWidget(m_settings);
    bar->addWidget(m_device);
    bar->addStretch(1);
    bar->addWidget(m_addFiles);
    bar->addWidget(m_toggleStreaming);
    layout->addLayout(bar);

    // Screens and playlist items.
    m_outlineModel = new PlaylistOutlineModel(host, this);
    m_outline = new MVOutlineView(this);
    m_outline->setObjectName(QStringLiteral("outlineView"));
    m_outline->setFrameShape(QFrame::NoFrame);
    m_outline->setAccessibleName(QStringLiteral("Screens and playlist"));
    m_outline->setOutlineModel(m_outlineModel);
    m_outlineDelegate = new OutlineDelegate(m_outlineModel, m_outline);
    // The delegate asks this whether to draw a row as the one the mirroring tip points at. The tip
    // must be visible and the persistent row must match; reloadPlaylist resets that row.
    m_outlineDelegate->setTipShownForRow([this](const QModelIndex& index) {
        return m_tip && m_tip->isVisible() && m_tipRow.isValid() && m_tipRow == QPersistentModelIndex(index);
    });
    m_outline->setItemDelegate(m_outlineDelegate);
    layout->addWidget(m_outline, 1);
    connect(m_outline, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { outlineViewDoubleClicked(index); });
    connect(m_outline, &MVOutlineView::enterKeyPressed, this, [this] { outlineViewDidReceiveEnterKey(); });
    connect(m_outline, &MVOutlineView::deleteKeyPressed, this, [this] { outlineViewDidReceiveDeleteKey(); });
    connect(m_outline, &MVOutlineView::contextMenuRequested, this,
            [this](const QModelIndex& index, const QPoint& globalPos) {
                // Rows that are neither item nor screen give no menu. WA_DeleteOnClose stops a new
                // menu from piling up under this widget on every right click.
                if (QMenu* menu = contextualMenuForRow(index)) {
                    menu->setAttribute(Qt::WA_DeleteOnClose);
                    menu->popup(globalPos);
                }
            });
    // The tip is placed beside a row, so scrolling would leave it pointing at the wrong place; it
    // is closed instead.
    connect(m_outline, &MVOutlineView::scrolled, this, [this] {
        if (m_tip && m_tip->isVisible())
            m_tip->close();
    });
    // After a drag reorder the moved items stay selected at their new rows.
    connect(m_outlineModel, &PlaylistOutlineModel::itemsMoved, this,
            [this](const std::vector<PlaylistItemPtr>& items) { selectItems(items); });
    connect(m_outlineDelegate, &OutlineDelegate::removeClicked, this,
            [this](const PlaylistItemPtr& item) { removeButtonClicked(item); });
    connect(m_outlineDelegate, &OutlineDelegate::moreClicked, this,
            [this](const QModelIndex& index, const QRect& rect) { moreButtonClicked(index, rect); });
    connect(m_outlineDelegate, &OutlineDelegate::infoClicked, this,
            [this](const QModelIndex& index, const QRect& rect) { infoButtonClicked(index, rect); });
    connect(m_outlineDelegate, &OutlineDelegate::clearClicked, this, [this] {
        if (m_host)
            m_host->clearPlaylist();
    });

    // The controls area with the current panel.
    m_controlsTarget = new QWidget(this);
    m_controlsTarget->setObjectName(QStringLiteral("controlsTargetView"));
    auto* controlsLayout = new QVBoxLayout(m_controlsTarget);
    controlsLayout->setContentsMargins(0, 0, 0, 0);
    // changeViewController resizes the area for each panel; until then it has the default height.
    m_controlsTarget->setFixedHeight(kDefaultPanelHeight);
    layout->addWidget(m_controlsTarget);

    m_streaming = new MVStreamingMediaViewController(host, m_controlsTarget);
    m_preparing = new MVPreparingToStreamViewController(m_controlsTarget);
    m_mirroring = new MVMirroringViewController(host, m_controlsTarget);
    // The mirroring panel asks this whether it is the one shown.
    m_mirroring->setIsCurrentPanel([this] { return m_currentPanel == m_mirroring; });
    // Height changes apply only while the mirroring panel is shown; switching to it later reads
    // panelHeight() anyway.
    connect(m_mirroring, &MVMirroringViewController::panelHeightChanged, this, [this] {
        if (m_currentPanel == m_mirroring)
            m_controlsTarget->setFixedHeight(m_mirroring->panelHeight());
    });
    // Panels start hidden and outside the layout; changeViewController adds and shows one at a
    // time.
    for (QWidget* panel : std::initializer_list<QWidget*>{m_streaming, m_preparing, m_mirroring})
        panel->hide();

    m_settingsMenu = new QMenu(this);
    m_settingsMenu->setObjectName(QStringLiteral("settingsMenu"));
    fillMainMenu();

    // The width is fixed from the wider of the Start and Stop titles, so the button keeps its size
    // when it switches.
    setStartStopButtonWidth();
    // Starts as a disabled Start button; updateDeviceButton below enables it once a usable
    // receiver is listed.
    setStartButton(true, false);
    m_settings->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.accessMainMenu")));
    m_addFiles->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.addFiles")));
    m_settings->setAccessibleName(m_settings->toolTip());
    m_addFiles->setAccessibleName(m_addFiles->toolTip());
    m_device->setAccessibleName(QStringLiteral("Receiver"));
    // The controls area stays hidden until a panel is needed.
    hideControls();

    m_settings->setAction([this] { btnSettingsAction(); });
    m_addFiles->setAction([this] { addFiles(); });
    m_toggleStreaming->setAction([this] { toggleStreaming(); });
    connect(m_device, &QAbstractButton::clicked, this, [this] { btnDeviceClicked(); });
    // WidgetWithChildrenShortcut makes Escape fire while focus is anywhere inside this view; it
    // asks the host to close the popover.
    auto* escape =
        new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { cancelOperation(); });
    // Space plays and pauses from the list too (inside the now-playing panel, the panel's own key).
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), m_outline, nullptr, nullptr, Qt::WidgetShortcut);
    connect(space, &QShortcut::activated, this, [this] {
        // Acts only while the now-playing panel is current and the controls area is shown;
        // otherwise the key does nothing.
        if (m_currentPanel == m_streaming && !m_controlsTarget->isHidden())
            m_streaming->togglePlayPause();
    });

    // Single shot: updateStatusMessage restarts it, and when it fires the title goes back to the
    // playing item's.
    m_hideStatusTimer.setSingleShot(true);
    m_hideStatusTimer.setInterval(kStatusMessageHideDelayMs);
    connect(&m_hideStatusTimer, &QTimer::timeout, this, [this] { hideStatusMessage(); });
    // Repeats until stopAnimatingStreamingIcon stops it or animationTimerFired finds an image that
    // is not a frame.
    m_animationTimer.setInterval(kAnimationIntervalMs);
    connect(&m_animationTimer, &QTimer::timeout, this, [this] { animationTimerFired(); });

    // The device button and the rows are filled once before any notification arrives.
    updateDeviceButton();
    reloadPlaylist();

    auto& center = mv::NotificationCenter::defaultCenter();
    // Every registration's token is kept in m_observers, which this controller owns.
    auto observe = [&](const QString& name, auto handler) {
        m_observers.push_back(center.addObserver(name, nullptr, handler));
    };
    // These five changes need only the rows rebuilt.
    for (const QString& name : {MVNotificationPlaylistDidChange, MVNotificationPlaylistHasBeenCleared,
                                MVNotificationMediaInfoPreflightDidFinish, MVNotificationFileCouldNotBePlayed,
                                MVNotificationScreenMirroringStateDidChange})
        observe(name, [this](const mv::Notification&) { reloadPlaylist(); });
    // A change of play state also updates the play/pause button, not just the rows.
    observe(MVNotificationPlayingItemStateDidChange, [this](const mv::Notification&) {
        m_streaming->updatePlayPauseButtonState();
        reloadPlaylist();
    });
    // Nothing happens while nothing plays; otherwise the rows and the now-playing panel get the
    // new length.
    observe(MVNotificationMediaDurationDidChange, [this](const mv::Notification&) {
        const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
        if (!item)
            return;
        reloadPlaylist();
        m_streaming->gotMediaLength(item->length());
    });
    // Changes in discovery rebuild the button and may start or stop the searching animation.
    for (const QString& name : {MVNotificationDeviceSearchTimerExpired,
                                MVNotificationDeviceDiscoveryRestarted, MVNotificationAirPlayServiceDidChange,
                                MVNotificationChromecastDevicesDidChange, MVNotificationDlnaDevicesDidChange})
        observe(name, [this](const mv::Notification&) {
            updateDeviceButton();
            lookingForDevicesChanged();
        });
    // Keeps the last error for each device type. discoveryProblemText turns these into a
    // device-menu line until a restart clears the map.
    observe(MVNotificationDeviceDiscoveryFailed, [this](const mv::Notification& notification) {
        const auto type = MVDeviceType(notification.userInfo.value(MVUserInfoKeyDeviceType).toLongLong());
        m_discoveryProblems[type] = notification.userInfo.value(MVUserInfoKeyError).toString();
    });
    // A restart of discovery begins with no recorded errors.
    observe(MVNotificationDeviceDiscoveryRestarted,
            [this](const mv::Notification&) { m_discoveryProblems.clear(); });
    // The sound server's answer may come while the tip is up (it does at the first start).
    observe(MVNotificationAudioDriverInstalled, [this](const mv::Notification&) {
        // Updates the sound availability only while the tip is shown; showTipAt sets it again each
        // time the tip opens.
        if (m_tip && m_tip->isVisible())
            m_tip->setSoundAvailable(!m_host || m_host->isAudioDriverInstalled());
    });
    // The state at start, as an observer registered with its initial value would see it.
    m_lookingForDevices = !(m_host && m_host->isLookingForDevices());
    // Setting the flag to the opposite of the host's state gets past lookingForDevicesChanged's
    // equality check, so the animation starts, or the button is rebuilt, right away.
    lookingForDevicesChanged();
}

MainViewController::~MainViewController() = default;

// ---- Panels

void MainViewController::changeViewController(int tag)
{
    // A call with the current tag does nothing, so it neither re-adds the panel nor resets the
    // height.
    if (tag == m_currentViewTag)
        return;
    auto* layout = m_controlsTarget->layout();
    // The outgoing panel leaves the layout as well as being hidden, so the layout holds only the
    // shown panel.
    if (m_currentPanel) {
        layout->removeWidget(m_currentPanel);
        m_currentPanel->hide();
    }
    m_currentViewTag = tag;
    int height = kDefaultPanelHeight;
    switch (tag) {
    case PanelMirroring:
        m_currentPanel = m_mirroring;
        break;
    case PanelNowPlaying:
        m_currentPanel = m_streaming;
        break;
    case PanelPreparing:
        m_currentPanel = m_preparing;
        break;
    default:
        break;
    }
    // Preparing and now playing take their height from kPanelHeights by tag; mirroring asks the
    // panel, whose height can change. Other tags keep kDefaultPanelHeight.
    if (tag >= PanelPreparing && tag <= PanelMirroring)
        height = tag == PanelMirroring ? m_mirroring->panelHeight() : kPanelHeights[tag];
    // minimumHeight is checked as well because setFixedHeight sets both, and height() alone can
    // lag while the area is hidden or not yet laid out.
    if (m_controlsTarget->height() != height || m_controlsTarget->minimumHeight() != height)
        m_controlsTarget->setFixedHeight(height);
    if (m_currentPanel) {
        layout->addWidget(m_currentPanel);
        m_currentPanel->show();
    }
}

// Showing and hiding leave the current panel in place; only the area around it changes.
void MainViewController::showControls()
{
    if (!m_controlsTarget->isHidden())
        return;
    m_controlsTarget->show();
}

void MainViewController::hideControls()
{
    if (m_controlsTarget->isHidden())
        return;
    m_controlsTarget->hide();
}

// Whether each button is hidden is read from its ButtonAction before the callback is moved into
// the preparing panel.
void MainViewController::setCancelButtonAction(mv::ButtonAction cancel, mv::ButtonAction skip)
{
    // Skip first, then Cancel; a button without an action is hidden.
    const bool hideSkip = !skip;
    const bool hideCancel = !cancel;
    m_preparing->setButton(m_preparing->btnSkip(), hideSkip, std::move(skip.fn));
    m_preparing->setButton(m_preparing->btnCancel(), hideCancel, std::move(cancel.fn));
}

// Rounds up to a whole percent and never goes below 0. Example: 0.071 gives 8, 0.07 gives 7, and 0
// or negative progress gives 0.
QString MainViewController::percentDoneText(double progress)
{
    // 0.07 * 100 is 7.000000000000001 in binary: without the allowance it would show 8.
    const double percent = std::max(0.0, std::ceil(progress * 100 - 1e-9));
    return Localizer::format(QStringLiteral("streaming.statusText.percentDone"), {percent});
}

void MainViewController::setPhaseTitle(const QString& title, double, mv::ButtonAction cancel,
                                       mv::ButtonAction skip)
{
    changeViewController(PanelPreparing);
    // A phase title clears the action title, so updateProgress ignores progress until
    // setActionTitle sets a new one.
    m_currentActionTitle.reset();
    m_preparing->lblStatusText()->setText(title);
    if (m_host) {
        m_host->setMenuBarItemToolTip(title);
        m_host->setStatusItemImage(QStringLiteral("menuBarIconNormal"));
    }
    // streamIcon-3 is the last animation frame and the same image updateDeviceButton shows for a
    // receiver that is not playing.
    m_device->setStateImage(QStringLiteral("streamIcon-3"));
    setCancelButtonAction(std::move(cancel), std::move(skip));
}

// Stores the title so that later updateProgress calls can append the percentage to it.
void MainViewController::setActionTitle(const QString& title, double, mv::ButtonAction cancel,
                                        mv::ButtonAction skip)
{
    m_currentActionTitle = title;
    m_preparing->lblStatusText()->setText(title);
    setCancelButtonAction(std::move(cancel), std::move(skip));
}

void MainViewController::updateProgress(double progress)
{
    if (!m_currentActionTitle)
        return;
    // Example: the title "Converting" with progress 0.25 shows "Converting", a space, and the
    // localized percent text for 25.
    m_preparing->lblStatusText()->setText(*m_currentActionTitle + u' ' + percentDoneText(progress));
}

void MainViewController::willStartCaching()
{
    m_streaming->setTitle(Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.caching")));
}

// Caching status takes the now-playing panel's title line; didFinishCaching puts the item's title
// back.
void MainViewController::updateCachingProgress(double progress)
{
    m_streaming->setTitle(Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.caching")) +
                          u' ' + percentDoneText(progress));
}

void MainViewController::didFinishCaching()
{
    hideStatusMessage();
}

// The title goes back to the playing item's title, or becomes empty when nothing plays. Both the
// hide timer and didFinishCaching end up here.
void MainViewController::hideStatusMessage()
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    m_streaming->setTitle(item ? item->title() : QString());
}

// Stopping the timer first means a pending hide from an earlier message cannot clear this one. A
// message without the delay stays until something else sets the title.
void MainViewController::updateStatusMessage(const QString& message, bool shouldHideAfterDelay)
{
    m_hideStatusTimer.stop();
    m_streaming->setTitle(message);
    if (shouldHideAfterDelay)
        m_hideStatusTimer.start();
}

void MainViewController::prepareToStream()
{
    // The button shows an enabled Stop while preparing. Passing empty actions below hides both
    // Skip and Cancel.
    setStartButton(false, true);
    changeViewController(PanelPreparing);
    m_currentActionTitle.reset();
    const QString text = Localizer::format(QStringLiteral("streaming.statusText.preparingToStream"),
                                           {m_host ? m_host->deviceFriendlyName() : QString()});
    m_preparing->lblStatusText()->setText(text);
    if (m_host) {
        m_host->setMenuBarItemToolTip(text);
        m_host->setStatusItemImage(QStringLiteral("menuBarIconNormal"));
    }
    m_device->setStateImage(QStringLiteral("streamIcon-3"));
    setCancelButtonAction({}, {});
}

// With no item or no host, the title becomes "Untitled" and the slider's range is 0.
void MainViewController::setupUIForStreamingMediaWithStartTime(double seconds)
{
    changeViewController(PanelNowPlaying);
    m_currentActionTitle.reset();
    m_device->setStateImage(QStringLiteral("activeStreamIcon"));
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    const QString title = item ? item->title() : QString();
    if (m_host) {
        m_host->setMenuBarItemToolTip(Localizer::format(QStringLiteral("streaming.statusText.streaming"),
                                                        {title, m_host->deviceFriendlyName()}));
        m_host->setStatusItemImage(QStringLiteral("menuBarIconActive"));
    }
    m_streaming->setTitle(title.isEmpty() ? QStringLiteral("Untitled") : title);
    // Slider positions are whole seconds, so both the length and the start time are truncated; the
    // time display gets the start time unrounded.
    const int length = item ? item->length() : 0;
    m_streaming->setTimeSlider(length, int(seconds));
    m_streaming->updateTimeDisplayStringWithCurrentTime(seconds, length);
    m_streaming->updateToolTips();
    // Volume controls stay enabled when there is no host.
    m_streaming->setVolumeControlsEnabled(!m_host || m_host->senderAllowsVolumeControl());
}

// Labels the panel "screen description: live". Without a host, description gets a null screen.
void MainViewController::setupUIForMirroring()
{
    changeViewController(PanelMirroring);
    const QString screen = MVScreenAdditions::description(m_host ? m_host->mirroredScreen() : nullptr);
    m_mirroring->setDisplayInfo(QStringLiteral("%1: %2").arg(
        screen, Localizer::localizedStringForKey(QStringLiteral("mirroringState.live"))));
    m_mirroring->updateToolTips();
    m_mirroring->updateVolumeControls();
    m_currentActionTitle.reset();
    m_device->setStateImage(QStringLiteral("activeStreamIcon"));
    if (m_host) {
        m_host->setMenuBarItemToolTip(Localizer::format(QStringLiteral("streaming.statusText.mirroring"),
                                                        {m_host->deviceFriendlyName()}));
        m_host->setStatusItemImage(QStringLiteral("menuBarIconActive"));
    }
}

// Rebuilds the device button, lets the host restore its tool tip and shows the normal status icon,
// then hides the controls area; the current panel stays selected.
void MainViewController::updateUIAfterPlaybackFinish()
{
    updateDeviceButton();
    if (m_host) {
        m_host->updateMenuBarItemToolTip();
        m_host->setStatusItemImage(QStringLiteral("menuBarIconNormal"));
    }
    hideControls();
}

// ---- Start/stop button

void MainViewController::setStartButton(bool start, bool enabled)
{
    // Three looks. A false start always gives the Stop look, and enabled only decides whether the
    // button can be pressed. Start has an enabled look and a disabled look.
    struct Look
    {
        QString image, alternateImage, titleKey;
        QColor colour, alternateColour;
        unsigned appearance;
    };
    // The pressed Start title is white at 88 percent opacity.
    QColor startPressed = Qt::white;
    startPressed.setAlphaF(0.88f);
    const Look look =
        !start    ? Look{QStringLiteral("iconStop"),
                      QStringLiteral("iconStopPressed"),
                      Localizer::localizedStringForKey(QStringLiteral("btnStopStreaming.title")),
                      MVColors::secondaryButtonTitleColor(),
                      MVColors::secondaryButtonAlternateTitleColor(),
                      1}
        : enabled ? Look{QStringLiteral("iconStart"),
                         QStringLiteral("iconStartPressed"),
                         Localizer::localizedStringForKey(QStringLiteral("btnStartStreaming.title")),
                         QColor(Qt::white),
                         startPressed,
                         0}
                  : Look{QStringLiteral("iconStartDisabled"),
                         QStringLiteral("iconStartDisabled"),
                         Localizer::localizedStringForKey(QStringLiteral("btnStartStreaming.title")),
                         MVColors::disabledControlTextColor(),
                         MVColors::disabledControlTextColor(),
                         0};
    MVImages::setButtonImage(m_toggleStreaming, look.image);
    m_toggleStreaming->setProperty("mvAlternateImageName", look.alternateImage);
    m_toggleStreaming->setAlternateIcon(MVImages::icon(look.alternateImage, look.colour));
    // titleKey already holds the localized title, which serves as the text, the accessible name
    // and both attributed titles.
    m_toggleStreaming->setText(look.titleKey);
    m_toggleStreaming->setAccessibleName(look.titleKey);
    m_toggleStreaming->setAttributedTitle(MVAttributedTitle{look.titleKey, look.colour});
    m_toggleStreaming->setAttributedAlternateTitle(MVAttributedTitle{look.titleKey, look.alternateColour});
    // Stop uses appearance 1, and both Start looks use 0.
    m_toggleStreaming->setCurrentAppearance(look.appearance);
    m_toggleStreaming->setEnabled(enabled);
}

// Example: if the wider title measures 90.3 px, it rounds up to 91, and adding 4 + 16 + 34 gives
// 145. That is below the 150 minimum, so the width is 150.
void MainViewController::setStartStopButtonWidth()
{
    const QFontMetricsF metrics(MVButton::titleFont(m_toggleStreaming->font()));
    const double start = std::ceil(metrics.horizontalAdvance(
        Localizer::localizedStringForKey(QStringLiteral("btnStartStreaming.title"))));
    const double stop = std::ceil(metrics.horizontalAdvance(
        Localizer::localizedStringForKey(QStringLiteral("btnStopStreaming.title"))));
    const int width = std::max(150, int(std::max(start, stop)) + 4 + 16 + 34);
    if (m_toggleStreaming->width() != width)
        m_toggleStreaming->setFixedWidth(width);
}

// ---- Outline and user actions

void MainViewController::selectItems(const std::vector<PlaylistItemPtr>& items)
{
    // Items no longer in the model are skipped. ClearAndSelect replaces the whole selection, so an
    // empty list clears it.
    QItemSelection selection;
    for (const PlaylistItemPtr& item : items) {
        const QModelIndex index = m_outlineModel->indexOfItem(item);
        if (index.isValid())
            selection.select(index, index);
    }
    m_outline->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Saves the selected rows and the current row as the items and screens they stand for, then
// reloads the model and maps them back to the new rows. Anything gone after the reload simply ends
// up unselected.
void MainViewController::reloadPlaylist()
{
    // The selection by what the rows stand for, so it survives the reload.
    QList<QScreen*> selectedScreens;
    std::vector<PlaylistItemPtr> selectedItems;
    for (const QModelIndex& index : m_outline->selectionModel()->selectedIndexes()) {
        if (QScreen* screen = m_outlineModel->screenAt(index))
            selectedScreens << screen;
        if (PlaylistItemPtr item = m_outlineModel->itemAt(index))
            selectedItems.push_back(item);
    }
    // The current row too: Return and the arrow keys start from it.
    const QModelIndex current = m_outline->currentIndex();
    const PlaylistItemPtr currentItem = m_outlineModel->itemAt(current);
    // A row is either an item or a screen, so the screen is looked up only when the row is not an
    // item.
    QScreen* const currentScreen = currentItem ? nullptr : m_outlineModel->screenAt(current);
    // The tip's row is dropped before the model changes, so the delegate stops marking a row that
    // may now hold something else, and placeTipBesideRow stops following.
    m_tipRow = QPersistentModelIndex();
    m_outlineDelegate->pathKinds()->refresh();
    m_outlineModel->reload();
    // selectItems clears the selection first, so screens are added after it with Select.
    selectItems(selectedItems);
    for (QScreen* screen : selectedScreens) {
        const QModelIndex index = m_outlineModel->indexOfScreen(screen);
        if (index.isValid())
            m_outline->selectionModel()->select(index, QItemSelectionModel::Select);
    }
    const QModelIndex restored = currentItem     ? m_outlineModel->indexOfItem(currentItem)
                                 : currentScreen ? m_outlineModel->indexOfScreen(currentScreen)
                                                 : QModelIndex();
    // NoUpdate moves the current row without touching the selection just restored.
    if (restored.isValid())
        m_outline->selectionModel()->setCurrentIndex(restored, QItemSelectionModel::NoUpdate);
}

// Stops whatever streams. Otherwise it plays the current row if that row is selected, or else the
// first entry of selectedIndexes(). An item plays from the start, and a screen is mirrored.
void MainViewController::toggleStreaming()
{
    if (!m_host)
        return;
    if (m_host->isStreamingActive()) {
        m_host->stopPlayback();
        return;
    }
    const QModelIndexList selected = m_outline->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        // Nothing chosen: the first screen (none while the screens change: nothing).
        QScreen* screen = QGuiApplication::screens().value(0);
        if (!screen)
            return;
        m_host->startMirroringScreen(screen);
        // The mirrored screen becomes the only selected row, so the list shows what now streams.
        m_outline->selectRowAlone(m_outlineModel->indexOfScreen(screen));
        // The keys go on from the row that now plays (Return, the arrows, Delete).
        m_outline->setFocus();
        return;
    }
    const QModelIndex current = m_outline->currentIndex();
    const QModelIndex row = m_outline->selectionModel()->isSelected(current) ? current : selected.first();
    if (PlaylistItemPtr item = m_outlineModel->itemAt(row))
        m_host->playByForceItem(item, std::nullopt);
    else if (QScreen* screen = m_outlineModel->screenAt(row))
        m_host->startMirroringScreen(screen);
}

void MainViewController::mirrorScreenUnlessMirrored(QScreen* screen)
{
    // The screen that is mirrored already stays as it is.
    if (!m_host || !screen || m_outlineModel->isCaptured(screen))
        return;
    m_host->startMirroringScreen(screen);
}

// A screen row is mirrored unless it is already captured.
void MainViewController::outlineViewDoubleClicked(const QModelIndex& index)
{
    if (!m_host)
        return;
    // A missing file offers to be located rather than being skipped as failed.
    if (PlaylistItemPtr item = m_outlineModel->itemAt(index))
        m_host->playByForceOrShowLocateDialogIfNotFoundItem(item);
    else if (QScreen* screen = m_outlineModel->screenAt(index))
        mirrorScreenUnlessMirrored(screen);
}

// Return acts only on the current row, and only when that row is also selected.
void MainViewController::outlineViewDidReceiveEnterKey()
{
    if (!m_host)
        return;
    const QModelIndex current = m_outline->currentIndex();
    if (!m_outline->selectionModel()->isSelected(current))
        return;
    if (PlaylistItemPtr item = m_outlineModel->itemAt(current))
        m_host->playByForceItem(item, std::nullopt);
    else if (QScreen* screen = m_outlineModel->screenAt(current))
        mirrorScreenUnlessMirrored(screen);
}

// Only item rows count; selected screen rows are ignored. Row numbers are sorted ascending before
// the host gets them, so a selection made as 4, 1, 2 goes out as 1, 2, 4.
void MainViewController::outlineViewDidReceiveDeleteKey()
{
    if (!m_host)
        return;
    QList<qsizetype> indexes;
    for (const QModelIndex& index : m_outline->selectionModel()->selectedIndexes())
        if (m_outlineModel->itemAt(index))
            indexes << index.row();
    std::sort(indexes.begin(), indexes.end());
    if (!indexes.isEmpty())
        m_host->removePlaylistItemsAtIndexes(indexes);
}

void MainViewController::addFiles()
{
    if (m_host)
        m_host->openFile();
}

// Escape closes the popover through the host.
void MainViewController::cancelOperation()
{
    if (m_host)
        m_host->closePopover();
}

// Points the tip at the first screen's row, and also focuses and selects that row. If the view is
// hidden or the row has no rectangle yet, nothing is shown and nothing retries.
void MainViewController::showScreenMirroringTip()
{
    const QModelIndex row = m_outlineModel->indexOfScreen(QGuiApplication::screens().value(0));
    if (!row.isValid())
        return;
    const QRect rect = m_outline->visualRect(row);
    if (!isVisible() || rect.isEmpty())
        return; // not laid out yet
    m_outline->setFocus();
    m_outline->selectRowAlone(row);
    // The fallback anchor is the row's right edge at mid-height, in global coordinates.
    const QPoint rightEdge = m_outline->viewport()->mapToGlobal(QPoint(rect.right(), rect.center().y()));
    showTipAt(row, rightEdge);
}

// The tip is created once and reused. Only when it can be placed beside its row does the window's
// event filter keep it there on move and resize; otherwise it is shown at globalPos and stays put.
void MainViewController::showTipAt(const QModelIndex& row, const QPoint& globalPos)
{
    if (!m_tip)
        m_tip = new ScreenMirroringInfoViewController(this);
    m_tip->setSoundAvailable(!m_host || m_host->isAudioDriverInstalled());
    m_tipRow = QPersistentModelIndex(row);
    if (!placeTipBesideRow()) {
        m_tip->showAt(globalPos);
        return;
    }
    window()->installEventFilter(this);
}

bool MainViewController::placeTipBesideRow()
{
    // A reset or scrolled-out row gives an empty rectangle, and the caller then falls back to a
    // fixed point.
    const QRect rowRect = m_tipRow.isValid() ? m_outline->visualRect(m_tipRow) : QRect();
    if (rowRect.isEmpty())
        return false;
    // showBeside gets the row in global coordinates together with the window frame.
    m_tip->showBeside(QRect(m_outline->viewport()->mapToGlobal(rowRect.topLeft()), rowRect.size()),
                      window()->frameGeometry());
    return true;
}

// On a move or resize of the window while the tip is visible, the tip is placed beside its row
// again. The event always goes on to its target.
bool MainViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window() && (event->type() == QEvent::Move || event->type() == QEvent::Resize) && m_tip &&
        m_tip->isVisible())
        placeTipBesideRow();
    return QWidget::eventFilter(watched, event);
}

// ---- Context menus and row buttons

QMenu* MainViewController::contextualMenuForRow(const QModelIndex& index)
{
    // The caller owns the returned menu, which is parented to this view; the result is null when
    // the row is neither an item nor a screen.
    if (PlaylistItemPtr item = m_outlineModel->itemAt(index))
        return contextualMenuForPlaylistItem(item, true);
    if (QScreen* screen = m_outlineModel->screenAt(index))
        return contextualMenuForScreen(screen);
    return nullptr;
}

// rightClicked decides what Delete removes: the whole selection for a right click, or only this
// item from the row's more button. With no item or host, there is no menu.
QMenu* MainViewController::contextualMenuForPlaylistItem(const PlaylistItemPtr& item, bool rightClicked)
{
    if (!item || !m_host)
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("playlistItemMenu"));
    auto text = [](const char* key) { return Localizer::localizedStringForKey(QString::fromLatin1(key)); };
    // Playing or paused counts as active. Active items get Stop plus the track and information
    // submenus; other items get Start.
    const bool active =
        item->state() == MVPlaylistItemStatePlaying || item->state() == MVPlaylistItemStatePaused;
    // Every entry acts on the item it was built for (or on the selection), never on a row number:
    // the outline may reload while the menu is open.
    if (active && m_host->senderState() == kSenderStatePlaying)
        menu->addAction(text(item->state() == MVPlaylistItemStatePlaying ? "Pause" : "Play"), this, [this] {
            if (m_host)
                m_host->togglePlayPause();
        });
    if (active)
        menu->addAction(text("mediaContextMenu.stopStreaming"), this, [this] {
            if (m_host)
                m_host->stopPlayback();
        });
    else
        menu->addAction(text("mediaContextMenu.startStreaming"), this, [this, item] {
            if (m_host)
                m_host->playByForceItem(item, std::nullopt);
        });
    menu->addSeparator();
    menu->addAction(text("Delete"), this, [this, item, rightClicked] {
        if (rightClicked)
            outlineViewDidReceiveDeleteKey();
        else
            removeButtonClicked(item);
    });
    menu->addAction(text("Delete All"), this, [this] {
        if (m_host)
            m_host->clearPlaylist();
    });
    // Show in Finder checks that the file exists before revealing it.
    menu->addAction(text("Show in Finder"), this, [this, item] { showInFinder(item); });
    if (active) {
        menu->addSeparator();
        bool tracks = false;
        const MVTrackMenu* subtitles = m_host->subtitleTracksMenu();
        // Subtitle tracks are offered only when the file's suffix passes
        // AppDelegate::isExtension(suffix, 2) and the host has a non-empty subtitle menu.
        const QString suffix = QFileInfo(item->URL().path()).suffix();
        if (AppDelegate::isExtension(suffix, 2) && subtitles && !subtitles->isEmpty()) {
            MVTrackMenuRenderer::fill(menu->addMenu(text("mediaContextMenu.subtitles")), *subtitles);
            tracks = true;
        }
        const MVTrackMenu* audio = m_host->audioTracksMenu();
        if (audio && !audio->isEmpty()) {
            MVTrackMenuRenderer::fill(menu->addMenu(text("mediaContextMenu.audio")), *audio);
            tracks = true;
        }
        // A separator between the track submenus and the information submenu is added only when a
        // track submenu was added; without one, the separator above already stands before the
        // information submenu.
        if (tracks)
            menu->addSeparator();
        MVTrackMenuRenderer::fill(menu->addMenu(text("mediaContextMenu.info")), m_host->mediaInfoMenu());
    }
    return menu;
}

// Offers Stop Mirroring when this screen is captured, and Start Mirroring otherwise.
QMenu* MainViewController::contextualMenuForScreen(QScreen* screen)
{
    if (!screen || !m_host)
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("screenMenu"));
    if (m_outlineModel->isCaptured(screen)) {
        menu->addAction(Localizer::localizedStringForKey(QStringLiteral("screenMenu.stopMirroring")), this,
                        [this] {
                            if (m_host)
                                m_host->stopPlayback();
                        });
    } else {
        // The QPointer becomes null if the screen goes away while the menu is open, and the action
        // then does nothing.
        QPointer<QScreen> target(screen);
        menu->addAction(Localizer::localizedStringForKey(QStringLiteral("screenMenu.startMirroring")), this,
                        [this, target] {
                            if (m_host && target)
                                m_host->startMirroringScreen(target);
                        });
    }
    return menu;
}

void MainViewController::showInFinder(const PlaylistItemPtr& item)
{
    if (!item || !m_host)
        return;
    // Local file URLs become a file path; for other URLs, the URL's path part is tried.
    const QString path = item->URL().isLocalFile() ? item->URL().toLocalFile() : item->URL().path();
    // An empty or missing path shows an alert and leaves the popover open; otherwise the popover
    // closes before the host reveals the file.
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        m_host->runAlertWithTitle(
            Localizer::localizedStringForKey(QStringLiteral("alertFileDoesNotExistTitle")),
            Localizer::localizedStringForKey(QStringLiteral("alertFileDoesNotExistInfo")));
        return;
    }
    m_host->closePopover();
    m_host->revealFile(path);
}

void MainViewController::removeButtonClicked(const PlaylistItemPtr& item)
{
    // Reloads only when the host reports that the item was removed.
    if (m_host && item && m_host->removePlaylistItem(item))
        reloadPlaylist();
}

void MainViewController::moreButtonClicked(const QModelIndex& index, const QRect& globalRect)
{
    const PlaylistItemPtr item = m_outlineModel->itemAt(index);
    if (!item)
        return;
    // The more button acts on its row alone: the row becomes the only selection, and the menu is
    // built with rightClicked false, so Delete removes just this item.
    m_outline->selectRowAlone(index);
    if (QMenu* menu = contextualMenuForPlaylistItem(item, false)) {
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(globalRect.bottomLeft());
    }
}

void MainViewController::infoButtonClicked(const QModelIndex& index, const QRect& globalRect)
{
    // Only screen rows have the info button. A second click on the row the tip already points at
    // closes the tip, and the viewport is repainted so the delegate redraws the marking either
    // way.
    if (!m_outlineModel->screenAt(index))
        return;
    m_outline->selectRowAlone(index);
    if (m_tip && m_tip->isVisible() && m_tipRow == QPersistentModelIndex(index)) {
        m_tip->close();
        m_outline->viewport()->update();
        return;
    }
    showTipAt(index, QPoint(globalRect.right(), globalRect.center().y()));
    m_outline->viewport()->update();
}

// ---- Device button and menu

void MainViewController::updateDeviceButton()
{
    if (!m_host)
        return;
    // Finds two names: s, the selected receiver, and f, the first usable receiver. The tool tip
    // prefers s over f.
    const DeviceSelection selected = m_host->selectedDevice();
    QString s, f;
    bool anyListed = false;
    for (const MVDeviceType kind : kDeviceKinds) {
        for (const DeviceListEntry& entry : m_host->devices(kind)) {
            anyListed = true;
            // AirPlay and Chromecast count as usable only on the same network. Example: an AirPlay
            // receiver on another network is skipped for f, but a DLNA receiver found later fills
            // it.
            const bool bonjour = kind == MVDeviceTypeAirPlay || kind == MVDeviceTypeChromecast;
            if (f.isEmpty() && (!bonjour || entry.onSameNetwork))
                f = entry.name;
            if (isSelected(entry, selected)) {
                s = entry.name;
                if (!bonjour)
                    break; // the first UPnP match counts; a later Bonjour match replaces an earlier
            }
        }
    }
    const bool streaming = m_host->isStreamingActive();
    // If every listed receiver is an off-network AirPlay or Chromecast one and none is selected,
    // this counts as finding none. During a search the image is left alone so the animation keeps
    // it, and Start is disabled unless a stream runs.
    if (anyListed && (!s.isEmpty() || !f.isEmpty())) {
        m_device->setStateImage(streaming && m_host->senderState() == kSenderStatePlaying
                                    ? QStringLiteral("activeStreamIcon")
                                    : QStringLiteral("streamIcon-3"));
        if (!streaming)
            setStartButton(true, true);
        m_device->setToolTip(s.isEmpty() ? f : s);
        return;
    }
    if (m_host->isLookingForDevices()) {
        m_device->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.lookingForDevices")));
    } else {
        m_device->setStateImage(QStringLiteral("iconNoDevices"));
        m_device->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.noDevicesFound")));
    }
    if (!streaming)
        setStartButton(true, false);
}

void MainViewController::lookingForDevicesChanged()
{
    // Acts only when the host's searching state changes, starting or stopping the icon animation.
    const bool looking = m_host && m_host->isLookingForDevices();
    if (looking == m_lookingForDevices)
        return;
    m_lookingForDevices = looking;
    if (looking)
        startAnimatingStreamingIcon();
    else
        stopAnimatingStreamingIcon();
}

void MainViewController::startAnimatingStreamingIcon()
{
    m_device->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.lookingForDevices")));
    m_device->setStateImage(animationImages().first());
    m_animationTimer.start();
}

void MainViewController::stopAnimatingStreamingIcon()
{
    m_animationTimer.stop();
    // Rebuilding the button replaces the last animation frame with the real state.
    updateDeviceButton();
}

void MainViewController::animationTimerFired()
{
    const int index = animationImages().indexOf(m_device->stateImage());
    if (index < 0) {
        // Another image took the button's place (a receiver was found or a stream runs).
        m_animationTimer.stop();
        return;
    }
    // Goes to the next frame; after streamIcon-3, value() returns its default, streamIcon-0.
    m_device->setStateImage(animationImages().value(index + 1, animationImages().first()));
}

QString MainViewController::discoveryProblemText() const
{
    // A kind that found receivers meanwhile searches again after all.
    QStringList kinds;
    bool noBus = false;
    // Only AirPlay and Chromecast errors are reported. One kind is named alone, and two are joined
    // through deviceListMenu.kinds. The no-system-bus text is used if any reported error starts
    // with that phrase, and the Avahi text otherwise.
    for (const auto& [type, error] : m_discoveryProblems) {
        if (m_host && !m_host->devices(type).isEmpty())
            continue;
        if (type == MVDeviceTypeAirPlay)
            kinds << Localizer::localizedStringForKey(QStringLiteral("deviceListMenu.kind.airPlay"));
        else if (type == MVDeviceTypeChromecast)
            kinds << Localizer::localizedStringForKey(QStringLiteral("deviceListMenu.kind.chromecast"));
        else
            continue;
        noBus = noBus || error.startsWith(QLatin1String("No D-Bus system bus"));
    }
    if (kinds.isEmpty())
        return {};
    const QString which =
        kinds.size() == 1 ? kinds.first()
                          : Localizer::format(QStringLiteral("deviceListMenu.kinds"), {kinds[0], kinds[1]});
    return noBus ? Localizer::format(QStringLiteral("deviceListMenu.cannotSearch.noSystemBus"), {which})
                 : Localizer::format(QStringLiteral("deviceListMenu.cannotSearch.noAvahi"), {which});
}

// Builds the menu shown when no receiver can be listed: a disabled status line (searching or
// nothing found), the discovery problem if there is one, then Refresh and Help. It deletes itself
// on close.
QMenu* MainViewController::constructNoDevicesFoundMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("deviceMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* title = menu->addAction(
        m_host && m_host->isLookingForDevices()
            ? Localizer::localizedStringForKey(QStringLiteral("toolTip.lookingForDevices"))
            : Localizer::localizedStringForKey(QStringLiteral("deviceListMenu.nothingFound")));
    title->setEnabled(false);
    const QString problem = discoveryProblemText();
    if (!problem.isEmpty())
        menu->addAction(problem)->setEnabled(false);
    menu->addSeparator();
    menu->addAction(Localizer::localizedStringForKey(QStringLiteral("deviceListMenu.refresh")), this,
                    [this] { refreshDevices(); });
    menu->addAction(Localizer::localizedStringForKey(QStringLiteral("deviceListMenu.needHelp")), this,
                    [this] { showFAQ(); });
    return menu;
}

// Lists the receivers of every kind in kDeviceKinds order, each action carrying the identity map
// that selectDevice reads back. Off-network AirPlay and Chromecast receivers are left out when
// sameNetworkOnly is set. With no entries, the no-devices menu is built instead.
QMenu* MainViewController::constructDeviceMenu(bool sameNetworkOnly)
{
    if (!m_host)
        return constructNoDevicesFoundMenu();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("deviceMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const DeviceSelection selected = m_host->selectedDevice();
    QAction* remembered = nullptr;
    for (const MVDeviceType kind : kDeviceKinds) {
        const bool bonjour = kind == MVDeviceTypeAirPlay || kind == MVDeviceTypeChromecast;
        for (const DeviceListEntry& entry : m_host->devices(kind)) {
            if (bonjour && sameNetworkOnly && !entry.onSameNetwork)
                continue;
            QAction* action = menu->addAction(
                MVImages::icon(deviceImage(entry), palette().color(QPalette::Text)), entry.name);
            action->setProperty(MVImages::kImageNameProperty, deviceImage(entry));
            action->setData(identity(entry.selection));
            action->setCheckable(true);
            connect(action, &QAction::triggered, this, [this, action] { selectDevice(action); });
            if (isSelected(entry, selected))
                remembered = action;
        }
    }
    if (menu->actions().isEmpty()) {
        delete menu;
        return constructNoDevicesFoundMenu();
    }
    // Taken before anything else is appended, so it is the first receiver rather than a separator
    // or a command.
    QAction* first = menu->actions().first();
    const QString problem = discoveryProblemText();
    if (!problem.isEmpty()) {
        menu->addSeparator();
        menu->addAction(problem)->setEnabled(false);
    }
    menu->addSeparator();
    menu->addAction(Localizer::localizedStringForKey(QStringLiteral("deviceListMenu.refresh")), this,
                    [this] { refreshDevices(); });
    menu->addAction(Localizer::localizedStringForKey(QStringLiteral("deviceListMenu.needHelp")), this,
                    [this] { showFAQ(); });
    // The chosen receiver shows the menu's check mark in place of its icon (with an icon, the
    // style would mark it with a faint frame only).
    QAction* chosen = remembered ? remembered : first;
    // If the selected receiver is not in the list (filtered out by network, or gone), the first
    // listed receiver gets the check mark.
    chosen->setChecked(true);
    chosen->setIcon(QIcon());
    return menu;
}

void MainViewController::btnDeviceClicked()
{
    // Holding Alt while clicking also lists AirPlay and Chromecast receivers from other networks.
    const bool sameNetworkOnly = !(QGuiApplication::keyboardModifiers() & Qt::AltModifier);
    QMenu* menu = constructDeviceMenu(sameNetworkOnly);
    menu->popup(m_device->mapToGlobal(QPoint(0, m_device->height())));
}

void MainViewController::selectDevice(QAction* item)
{
    // Looks the receiver up again by the identity stored in the action; if it is gone, the
    // selection stays as it was. If a stream runs and the selection really changed, the stream
    // restarts on the new receiver.
    if (!item || !m_host)
        return;
    m_device->setToolTip(item->text());
    const bool streaming = m_host->isStreamingActive();
    // The old selection is compared only while streaming, so a default value is enough otherwise.
    const DeviceSelection before = streaming ? m_host->selectedDevice() : DeviceSelection();

    // The receiver the entry named, looked up again: gone since the menu opened, nothing changes.
    const DeviceSelection wanted = selectionFromIdentity(item->data().toMap());
    std::optional<DeviceSelection> found;
    if (wanted.type != MVDeviceTypeNone)
        for (const DeviceListEntry& entry : m_host->devices(wanted.type))
            if (isSelected(entry, wanted))
                found = entry.selection;
    if (found)
        m_host->setSelectedDevice(*found);
    updateDeviceButton();
    // Set again because updateDeviceButton replaces it with the selected or first receiver's name.
    m_device->setToolTip(item->text());

    if (!streaming || m_host->selectedDevice() == before)
        return;
    // The running stream moves to the new receiver.
    if (m_host->isMirroring())
        m_host->startMirroringScreen(m_host->mirroredScreen());
    else if (const PlaylistItemPtr playing = m_host->playingItem())
        m_host->playByForceItem(playing, m_host->currentPosition());
}

void MainViewController::refreshDevices()
{
    if (m_host)
        m_host->restartDiscovery();
}

void MainViewController::showFAQ()
{
    if (!m_host)
        return;
    // Closes the popover before opening the FAQ link, then rebuilds the device button.
    m_host->closePopover();
    m_host->openUrl(mv::HelpLinks::streamingFaq());
    updateDeviceButton();
}

// ---- Settings menu

void MainViewController::fillMainMenu()
{
    const QString name = applicationName();
    // An action with a shortcut is also added to this widget with WidgetWithChildrenShortcut, so
    // its keys work only while focus is inside this view.
    auto add = [this](const QString& title, std::function<void()> command,
                      const QKeySequence& shortcut = {}) {
        QAction* action = m_settingsMenu->addAction(title);
        connect(action, &QAction::triggered, this, [command = std::move(command)] { command(); });
        if (!shortcut.isEmpty()) {
            action->setShortcut(shortcut);
            action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
            addAction(action); // the keys work while the menu is closed
        }
        return action;
    };
    // Wraps a host member function in a command that checks the host when chosen rather than when
    // built.
    auto host = [this](void (mv::MainViewHost::*command)()) {
        return [this, command] {
            if (m_host)
                (m_host->*command)();
        };
    };
    add(Localizer::format(QStringLiteral("mainMenu.about"), {name}),
        host(&mv::MainViewHost::showAboutWindow));
    m_settingsMenu->addSeparator();
    add(Localizer::localizedStringForKey(QStringLiteral("mainMenu.preferences")),
        host(&mv::MainViewHost::showPreferences), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    add(Localizer::localizedStringForKey(QStringLiteral("mainMenu.checkForUpdates")),
        host(&mv::MainViewHost::checkForUpdates));
    // Kept so the aboutToShow handler below can set its check mark.
    m_autoLaunchItem = add(Localizer::localizedStringForKey(QStringLiteral("mainMenu.autoLaunchAtLogin")),
                           host(&mv::MainViewHost::toggleAutoLaunchAtLogin));
    m_autoLaunchItem->setCheckable(true);
    m_settingsMenu->addSeparator();
    add(Localizer::format(QStringLiteral("mainMenu.homePage"), {name}),
        host(&mv::MainViewHost::openHomePage));
    add(Localizer::format(QStringLiteral("mainMenu.help"), {name}), host(&mv::MainViewHost::showHelp));
    m_settingsMenu->addSeparator();
    add(Localizer::localizedStringForKey(QStringLiteral("mainMenu.sendFeedback")),
        host(&mv::MainViewHost::sendFeedback));
    m_settingsMenu->addSeparator();
    add(Localizer::format(QStringLiteral("mainMenu.quit"), {name}), host(&mv::MainViewHost::quit),
        QKeySequence(Qt::CTRL | Qt::Key_Q));
    // The check mark follows the setting each time the menu opens.
    connect(m_settingsMenu, &QMenu::aboutToShow, this,
            [this] { m_autoLaunchItem->setChecked(m_host && m_host->autoLaunchAtLogin()); });
}

void MainViewController::btnSettingsAction()
{
    // Opens the menu under the settings button's bottom-left corner.
    m_settingsMenu->popup(m_settings->mapToGlobal(QPoint(0, m_settings->height())));
}
