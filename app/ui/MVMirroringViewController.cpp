/*
 * Builds the mirroring panel: a screen label, a sound note that starts hidden, and a row with the
 * mute button, volume slider, stop button and "more" button, each wired to a method that acts
 * through the PanelHost. Three notification observers keep the panel current: volume changes
 * refresh the slider, driver installs go through updateVolumeControlsIfNeeded(), and mirroring
 * state changes clear m_captureLostItsSound. isWithoutSound() chooses which state
 * updateVolumeControls() shows, and that result is cached in m_showsNoSound for
 * updateVolumeButtonImage() and volumeDidChange(). enableAudio() leads the user through the driver
 * installer or the microphone permission with modal alerts, whose answers runAlert() numbers from
 * 1000. The note's height feeds panelHeight(), and panelHeightChanged() is emitted when the note
 * shows, hides, or changes height while shown.
 */
#include "ui/MVMirroringViewController.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "platform/NotificationCenter.h"
#include "ui/HelpLinks.h"
#include "ui/MVColors.h"
#include "ui/MVImageButton.h"
#include "ui/PanelHost.h"
#include "ui/VolumeControls.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

using mv::MicrophoneAuthorization;
using mv::PanelHost;
using mv::VolumeControls;

namespace {

QString bundleName()
{
    // This display name fills the placeholders in the localized alert and tooltip texts.
    return QGuiApplication::applicationDisplayName();
}

} // namespace

MVMirroringViewController::MVMirroringViewController(PanelHost* host, QWidget* parent)
    : QWidget(parent), m_host(host)
{
    setObjectName(QStringLiteral("MVMirroringViewController"));
    // By default the panel counts as current whenever it is visible. setIsCurrentPanel() can
    // replace this test.
    m_isCurrent = [this] { return isVisible(); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(4);

    m_displayInfo = new QLabel(this);
    m_displayInfo->setObjectName(QStringLiteral("lblDisplayInfo"));
    m_displayInfo->setAlignment(Qt::AlignCenter);
    m_displayInfo->setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy keeps a long screen name from widening the panel.
    m_displayInfo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_displayInfo->setAccessibleName(QStringLiteral("Screen"));
    layout->addWidget(m_displayInfo);

    m_soundNote = new QLabel(this);
    m_soundNote->setObjectName(QStringLiteral("lblSoundNote"));
    m_soundNote->setAlignment(Qt::AlignCenter);
    m_soundNote->setTextFormat(Qt::RichText);
    m_soundNote->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_soundNote->setWordWrap(true);
    // The note starts one line tall. fitSoundNote() grows it when the text wraps.
    m_soundNote->setFixedHeight(kSoundNoteHeight);
    m_soundNote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_soundNote->hide();
    // The link's target is not inspected: activating any link in the note runs enableAudio().
    connect(m_soundNote, &QLabel::linkActivated, this, [this] { enableAudio(); });
    layout->addWidget(m_soundNote);

    auto* controls = new QHBoxLayout();
    m_mute = new MVImageButton(QStringLiteral("btnToggleMute"), this);
    m_volumeSlider = VolumeControls::makeVolumeSlider(this);
    m_stop = new MVImageButton(QStringLiteral("btnPlayPause"), this);
    m_stop->setImageName(QStringLiteral("iconStopMirroring"));
    m_more = new MVImageButton(QStringLiteral("btnOtherSettings"), this);
    m_more->setImageName(QStringLiteral("iconMore"));
    controls->addWidget(m_mute);
    controls->addWidget(m_volumeSlider);
    controls->addStretch(1);
    controls->addWidget(m_stop);
    controls->addStretch(1);
    // This reserves space on the right equal to the slider's width at construction, plus 4, across
    // from the mute button and slider on the left.
    controls->addSpacing(m_volumeSlider->width() + 4);
    controls->addWidget(m_more);
    layout->addLayout(controls);

    m_stop->setAction([this] { stopMirroring(); });
    m_mute->setAction([this] { toggleSound(); });
    m_more->setAction([this] { showMoreSettings(); });
    // actionTriggered fires for drags, clicks, keys and wheel steps after the slider position has
    // moved but before the value is set. That is why sliderPosition() is read here and not
    // value().
    connect(m_volumeSlider, &QSlider::actionTriggered, this,
            [this](int) { userDidSetVolume(m_volumeSlider->sliderPosition()); });

    m_stop->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.stopMirroring")));
    m_more->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.more")));
    m_mute->setAccessibleName(Localizer::localizedStringForKey(QStringLiteral("toolTip.toggleMute")));
    updateToolTips();
    VolumeControls::showVolumeSetting(m_volumeSlider);
    // The mute image is chosen from the stored volume even before any host state is known.
    updateVolumeButtonImage();
    QPalette palette = m_displayInfo->palette();
    palette.setColor(QPalette::WindowText, MVColors::primaryTextColor());
    m_displayInfo->setPalette(palette);

    auto& center = mv::NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(MVNotificationPlayerVolumeDidChange, nullptr,
                                             [this](const mv::Notification&) { volumeDidChange(); }));
    m_observers.push_back(
        center.addObserver(MVNotificationAudioDriverInstalled, nullptr,
                           [this](const mv::Notification&) { updateVolumeControlsIfNeeded(); }));
    m_observers.push_back(center.addObserver(MVNotificationScreenMirroringStateDidChange, nullptr,
                                             [this](const mv::Notification&) { mirroringStateChanged(); }));
}

MVMirroringViewController::~MVMirroringViewController() = default;

void MVMirroringViewController::setDisplayInfo(const QString& text)
{
    m_displayInfo->setText(text);
}

void MVMirroringViewController::updateToolTips()
{
    m_stop->setToolTip(QString());
    m_more->setToolTip(QString());
    m_stop->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.stopMirroring")));
    m_more->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.more")));
}

bool MVMirroringViewController::isWithoutSound()
{
    // Without a host, sound is never reported as missing.
    if (!m_host)
        return false;
    // Audio switched off for this mirroring, or a driver sink lost and reinstalled from this
    // panel, both count as no sound until a new capture starts.
    if (m_host->isMirroringWithoutAudio() || m_captureLostItsSound)
        return true;
    // The capture records the driver's sink: while the sound server has it no more (it restarted
    // without it, or the driver was removed), nothing reaches the stream.
    return m_host->isStreamingActive() && m_host->isMirroring() && !m_host->isAudioDriverInstalled();
}

void MVMirroringViewController::mirroringStateChanged()
{
    // Mirroring started or stopped: a new capture records what the sound server has now.
    m_captureLostItsSound = false;
}

void MVMirroringViewController::updateVolumeControls()
{
    if (!m_host)
        return;
    // Both tooltips are cleared first. A branch that sets neither (volume not allowed, sender not
    // AirPlay) therefore leaves them empty.
    m_volumeSlider->setToolTip(QString());
    m_mute->setToolTip(QString());
    // The result is cached so that updateVolumeButtonImage() and volumeDidChange() agree with what
    // is shown.
    m_showsNoSound = isWithoutSound();
    if (m_showsNoSound) {
        m_volumeSlider->setEnabled(false);
        {
            // The signal blocker lets the slider show 0 without emitting valueChanged to any
            // connected code.
            const QSignalBlocker blocker(m_volumeSlider);
            m_volumeSlider->setValue(0);
        }
        const bool microphone =
            m_host->microphoneAuthorizationStatus() == MicrophoneAuthorization::Authorized;
        const bool driver = m_host->isAudioDriverInstalled();
        // Shown while the stream has no sound: the way to it is the driver, or a restart.
        showSoundNote(true, driver);
        // Tooltip choice: with the microphone authorized and the driver installed, the text asks
        // for a restart. With no driver, it asks for the install. With the driver installed but no
        // microphone permission, it asks for access.
        if (microphone && driver)
            m_volumeSlider->setToolTip(
                Localizer::localizedStringForKey(QStringLiteral("toolTip.noAudio.restartRequired")));
        else if (!driver)
            m_volumeSlider->setToolTip(
                Localizer::localizedStringForKey(QStringLiteral("toolTip.audioDriverNotInstalled")));
        else
            m_volumeSlider->setToolTip(
                Localizer::format(QStringLiteral("toolTip.noMicrophoneAccess"), {bundleName()}));
        // Mute stays enabled with no sound because toggleSound() then leads to enableAudio().
        m_mute->setEnabled(true);
        m_mute->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.toggleMute")));
    } else {
        showSoundNote(false);
        // The sending device decides whether the slider and mute button work at all.
        const bool allowed = m_host->senderAllowsVolumeControl();
        m_volumeSlider->setEnabled(allowed);
        m_mute->setEnabled(allowed);
        // This restores the stored volume after the 0 that the no-sound state showed.
        VolumeControls::showVolumeSetting(m_volumeSlider);
        if (allowed) {
            m_volumeSlider->setToolTip(VolumeControls::volumeToolTip(MVUserDefaults::volume()));
            m_mute->setToolTip(Localizer::localizedStringForKey(QStringLiteral("toolTip.toggleMute")));
        } else if (m_host->senderDeviceType() == MVDeviceTypeAirPlay) {
            const QString unavailable =
                Localizer::localizedStringForKey(QStringLiteral("toolTip.volumeUnavailable"));
            m_volumeSlider->setToolTip(unavailable);
            m_mute->setToolTip(unavailable);
        }
    }
    updateVolumeButtonImage();
}

int MVMirroringViewController::panelHeight() const
{
    // setFixedHeight() sets the minimum height, so this reads the note's current height. For
    // example, 76 + 18 = 94, or 76 + 36 for a note on two lines.
    return kPanelHeight + (m_soundNote->isHidden() ? 0 : m_soundNote->minimumHeight());
}

void MVMirroringViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only a change of width can change how the note wraps.
    if (event->size().width() != event->oldSize().width())
        fitSoundNote();
}

void MVMirroringViewController::fitSoundNote()
{
    // The note takes as many lines as the panel's width asks for in the font at hand.
    // (Until the panel is given its size, it has none to go by.)
    const QMargins margins = layout()->contentsMargins();
    // This is the width the layout gives the note, inside the panel's margins.
    const int width = this->width() - margins.left() - margins.right();
    // Before the panel is shown or sized, its width means nothing, so the height stays one line.
    // The note never gets shorter than one line; for example, heightForWidth() of 36 gives 36.
    const int height = (isVisible() || testAttribute(Qt::WA_Resized)) && width > 0
                           ? std::max(kSoundNoteHeight, m_soundNote->heightForWidth(width))
                           : kSoundNoteHeight;
    // An unchanged height emits nothing.
    if (m_soundNote->minimumHeight() == height)
        return;
    m_soundNote->setFixedHeight(height);
    // A hidden note adds nothing to panelHeight(), so only a visible one signals.
    if (!m_soundNote->isHidden())
        emit panelHeightChanged();
}

void MVMirroringViewController::showSoundNote(bool show, bool driverInstalled)
{
    if (show) {
        const QString note =
            driverInstalled
                ? Localizer::localizedStringForKey(QStringLiteral("mirroring.noSound.restartRequired"))
                : Localizer::localizedStringForKey(QStringLiteral("mirroring.noSound.driverNotInstalled"));
        const QString action =
            driverInstalled
                ? Localizer::localizedStringForKey(QStringLiteral("mirroring.noSound.btnRestart"))
                : Localizer::localizedStringForKey(QStringLiteral("prefs.mirroring.btnInstallDriver"));
        // The label shows rich text, so both strings are HTML-escaped. Only the link is built by
        // hand.
        m_soundNote->setText(note.toHtmlEscaped() + QStringLiteral(" <a href=\"enable\">") +
                             action.toHtmlEscaped() + QStringLiteral("</a>"));
        // New text may wrap to a different number of lines.
        fitSoundNote();
    }
    // When visibility does not change, no signal is sent here; fitSoundNote() has already
    // signalled any height change.
    if (m_soundNote->isHidden() != show)
        return;
    m_soundNote->setHidden(!show);
    emit panelHeightChanged();
}

void MVMirroringViewController::updateVolumeButtonImage()
{
    // The button shows volumeOff when the host mirrors without audio or the last update showed no
    // sound. Otherwise the image follows the stored volume within the slider's range.
    const bool silent = m_host && (m_host->isMirroringWithoutAudio() || m_showsNoSound);
    const float volume = MVUserDefaults::volume();
    m_mute->setImageName(
        silent ? QStringLiteral("volumeOff")
               : VolumeControls::imageName(volume, m_volumeSlider->minimum(), m_volumeSlider->maximum()));
}

void MVMirroringViewController::updateVolumeControlsIfNeeded()
{
    // The empty check covers a setIsCurrentPanel() given an empty function. Updates run only while
    // streaming, mirroring, and shown as the current panel.
    if (m_host && m_host->isStreamingActive() && m_host->isMirroring() && m_isCurrent && m_isCurrent())
        updateVolumeControls();
}

void MVMirroringViewController::volumeDidChange()
{
    // Outside updates are skipped while the user drags the knob, and while no sound is shown, so
    // the slider stays at 0.
    if (!m_host || m_volumeSlider->isSliderDown() || !m_host->isStreamingActive() || !m_host->isMirroring() ||
        m_host->isMirroringWithoutAudio() || m_showsNoSound)
        return;
    // The stored float is compared with the slider's integer value. The display is refreshed only
    // when they differ.
    if (MVUserDefaults::volume() != float(m_volumeSlider->value())) {
        VolumeControls::showVolumeSetting(m_volumeSlider);
        m_volumeSlider->setToolTip(VolumeControls::volumeToolTip(MVUserDefaults::volume()));
        updateVolumeButtonImage();
    }
}

void MVMirroringViewController::userDidSetVolume(int value)
{
    if (!m_host)
        return;
    // The controller applies the volume. The tooltip shows the slider's own value at once.
    VolumeControls::userDidSetVolume(*m_host, float(value));
    m_volumeSlider->setToolTip(VolumeControls::volumeToolTip(value));
    updateVolumeButtonImage();
}

void MVMirroringViewController::stopMirroring()
{
    if (m_host)
        m_host->stopPlayback();
}

void MVMirroringViewController::toggleSound()
{
    if (!m_host)
        return;
    // With no sound, the mute button offers to enable audio instead of muting.
    if (isWithoutSound()) {
        enableAudio();
        return;
    }
    VolumeControls::toggleMute(*m_host, this);
}

int MVMirroringViewController::runAlert(const mv::AlertRequest& request)
{
    const mv::AlertResponse response = m_host->runModal(request);
    // A closed alert counts as its last button (the escape button).
    const int button = response.button >= 0 ? response.button : int(request.buttons.size()) - 1;
    return 1000 + button;
}

void MVMirroringViewController::enableAudio()
{
    if (!m_host)
        return;
    if (!m_host->isAudioDriverInstalled()) {
        // The capture recorded the sink that went: its recording of it has ended, and the sink
        // the installer makes reaches only a capture started after it.
        const bool sinkLost =
            m_host->isStreamingActive() && m_host->isMirroring() && !m_host->isMirroringWithoutAudio();
        mv::AlertRequest request;
        request.message = Localizer::localizedStringForKey(QStringLiteral("alert.installAudioDriver.title"));
        request.informativeText =
            Localizer::format(QStringLiteral("alert.installAudioDriver.info"), {bundleName()});
        request.buttons = {
            Localizer::localizedStringForKey(QStringLiteral("alert.installAudioDriver.btnInstall")),
            Localizer::localizedStringForKey(QStringLiteral("alert.installAudioDriver.btnContinue"))};
        // Only Install gives 1000. Continue or closing the alert gives 1001 and does nothing.
        if (runAlert(request) == 1000) {
            if (sinkLost)
                m_captureLostItsSound = true;
            m_host->sendAnalyticsEvent(QStringLiteral("InstallAudioDriver"), QString(), 1);
            // The popover is closed before the installer is started.
            m_host->closePopover();
            if (!m_host->openAudioDriverInstaller())
                std::printf("[UI] The audio driver's installer could not be started.\n");
        }
        // While the driver is missing, the microphone state is not considered.
        return;
    }
    switch (m_host->microphoneAuthorizationStatus()) {
    case MicrophoneAuthorization::Authorized:
        // A restart is asked for even with permission already granted, since the running capture
        // keeps its lack of sound.
        if (runAlertRestartRequired() == 1000)
            m_host->restartMirroring();
        return;
    case MicrophoneAuthorization::NotDetermined: {
        // The answer may come on any thread; the panel may be gone by then.
        QPointer<MVMirroringViewController> panel(this);
        m_host->requestMicrophoneAccess([panel](bool granted) {
            // A refusal does nothing, and no alert follows.
            if (!granted)
                return;
            QMetaObject::invokeMethod(
                qApp,
                [panel] {
                    if (!panel)
                        return;
                    panel->microphoneAccessGranted();
                    // The notification is posted after the panel has handled the grant, with the
                    // panel as its object.
                    mv::NotificationCenter::defaultCenter().post(MVNotificationMicrophoneAccessGranted,
                                                                 panel.data());
                },
                Qt::QueuedConnection);
        });
        return;
    }
    case MicrophoneAuthorization::Denied: {
        mv::AlertRequest request;
        request.message =
            Localizer::localizedStringForKey(QStringLiteral("alert.microphoneAccessRequired.title"));
        request.informativeText = Localizer::format(QStringLiteral("alert.microphoneAccessRequired.info"),
                                                    {bundleName(), bundleName()});
        request.buttons = {
            Localizer::localizedStringForKey(QStringLiteral("alert.microphoneAccessRequired.btnOpenPrefs")),
            Localizer::localizedStringForKey(QStringLiteral("alert.microphoneAccessRequired.btnMoreInfo")),
            Localizer::localizedStringForKey(QStringLiteral("alert.installAudioDriver.btnContinue"))};
        // The answers are 1000 to open settings, 1001 for more information, and 1002 to continue
        // or when the alert is closed.
        const int response = runAlert(request);
        if (response == 1000) {
            const QUrl settings = mv::HelpLinks::microphonePrivacySettings();
            // An empty URL means this desktop offers no settings page to open.
            if (settings.isEmpty())
                std::printf("[UI] This desktop has no privacy settings for the microphone.\n");
            else
                m_host->openUrl(settings);
        } else if (response == 1001) {
            m_host->closePopover();
            m_host->openUrl(mv::HelpLinks::microphoneAccess());
        }
        return;
    }
    case MicrophoneAuthorization::Restricted:
        // A restricted status shows nothing.
        return;
    }
}

void MVMirroringViewController::microphoneAccessGranted()
{
    // This acts only if mirroring still has no sound when the grant arrives.
    if (!m_host || !m_host->isStreamingActive() || !m_host->isMirroring() || !isWithoutSound())
        return;
    // Declining the restart refreshes the controls to the state as it is now.
    if (runAlertRestartRequired() == 1000)
        m_host->restartMirroring();
    else
        updateVolumeControls();
}

int MVMirroringViewController::runAlertRestartRequired()
{
    mv::AlertRequest request;
    request.style = mv::AlertStyle::Informational;
    request.message = Localizer::localizedStringForKey(QStringLiteral("alert.restartMirroring.title"));
    request.informativeText = Localizer::localizedStringForKey(QStringLiteral("alert.restartMirroring.info"));
    // Yes comes first, so it gives 1000 and No gives 1001.
    request.buttons = {Localizer::yesButtonTitle(), Localizer::noButtonTitle()};
    return runAlert(request);
}

QMenu* MVMirroringViewController::buildMoreMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("moreMenu"));
    // Each menu is deleted when closed, so every popup builds a new one with the current entries.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(Localizer::localizedStringForKey(QStringLiteral("screenMenu.stopMirroring")), this,
                    [this] { stopMirroring(); });
    // The enable-audio entry is offered only while the capture has no sound.
    if (isWithoutSound())
        menu->addAction(Localizer::localizedStringForKey(QStringLiteral("mirroringMenu.enableAudio")), this,
                        [this] { enableAudio(); });
    return menu;
}

void MVMirroringViewController::showMoreSettings()
{
    // The menu opens at the bottom-left corner of the "more" button.
    buildMoreMenu()->popup(m_more->mapToGlobal(QPoint(0, m_more->height())));
}
