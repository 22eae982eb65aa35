/*
 * Typed getters and setters over the shared settings store, each tied to one key, all going
 * through store() so the defaults of registrationDomain are registered before any read. Colour
 * settings fall back to the registered colour when the stored text does not parse. deviceID and
 * airPlayClientUUID create and save an identifier the first time they are asked. The paired-device
 * and password maps are kept in the secret store, encoded in the settings file's form, and are
 * filtered by value type on load.
 */
#include "base/MVUserDefaults.h"

#include "base/MVStringAdditions.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <mutex>

namespace {

// Secret-store keys of the two maps; each is used both to load and to store, so each map only
// reads back what was saved under the same key.
const QString kPairedAirPlayDevices = QStringLiteral("PairedAirPlayDevices");
const QString kAirPlayDevicePasswords = QStringLiteral("AirPlayDevicePasswords");
// The length of the identifier deviceID creates, and the only length of a stored one that it
// keeps.
constexpr int kDeviceIDLength = 16;

// The registered defaults: what a key reads as until something is stored for it. Keys read below
// but missing here, such as DeviceID, ForceIPv4 or PromptedForReview, have no registered value.
// Each call builds a fresh map, and colorFor reads its fallback colours from it too.
QVariantMap registrationDomain()
{
    return {
        {QStringLiteral("ScreenMirroringTipWasShown"), false},
        {QStringLiteral("SendStatistics"), true},
        {QStringLiteral("AutoLaunchAtSystemLogin"), false},
        {QStringLiteral("SubtitleFileNameRule"), qint64(0)},
        {QStringLiteral("ExternalAudioFileNameRule"), qint64(0)},
        {QStringLiteral("Volume"), 15.0},
        {QStringLiteral("PlaybackResumeEnabled"), true},
        {QStringLiteral("ShowsTotalTime"), true},
        {QStringLiteral("UseNativePlayback"), true},
        {QStringLiteral("UseOpenH264Encoder"), false},
        {QStringLiteral("StreamingQuality"), qint64(-1)},
        {QStringLiteral("StreamingBitrate"), qint32(-1)},
        {QStringLiteral("StreamingBufferDuration"), qint32(100)},
        {QStringLiteral("EnableSubtitles"), true},
        {QStringLiteral("EnableSubtitlesExtraction"), true},
        {QStringLiteral("ForceConvertSubtitlesToUTF8"), true},
        {QStringLiteral("DontAskAgainSeekWhenHLS"), false},
        {QStringLiteral("SendStopBeforePlayingViaDLNA"), true},
        {QStringLiteral("SubEncConfidenceThreshold"), 0.8},
        {QStringLiteral("SubtitleFallbackEncoding"), quint32(0x08000100)},
        {QStringLiteral("SubtitleFontColor"), QStringLiteral("#FFFFFFFF")},
        {QStringLiteral("SubtitleBorderColor"), QStringLiteral("#00000000")},
        {QStringLiteral("SubtitleBackgroundColor"), QStringLiteral("#00000000")},
        {QStringLiteral("SubtitleScale"), 1.0},
        {QStringLiteral("SubtitlePosition"), qint64(93)},
        {QStringLiteral("FixWebVTTSubPos"), false},
        {QStringLiteral("FixChromecastSubsBkgAlpha"), false},
        {QStringLiteral("ChromecastSubtitleFontFamily"), QStringLiteral("Droid Sans")},
        {QStringLiteral("DontAskMeAgainRemoveItemFromPlaylist"), false},
        {QStringLiteral("DontAskMeAgainClearPlaylist"), false},
        {QStringLiteral("DontAskMeAgainResumePlayback"), false},
        {QStringLiteral("CapturesCursor"), false},
        {QStringLiteral("CapturesMouseClicks"), false},
        {QStringLiteral("ScaleToFitTV"), false},
        {QStringLiteral("MirroringQuality"), qint64(-1)},
        {QStringLiteral("PlaybackStartTimeout"), qint32(25)},
        {QStringLiteral("ForceConvertAudioToMP3WhenAirPlay"), false},
        {QStringLiteral("EnableFirewallCheck"), true},
        {QStringLiteral("SUEnableAutomaticChecks"), true},
    };
}

// These helpers turn a key literal into a Latin-1 key and go through store(), so every read sees
// the registered defaults.
bool boolFor(const char* key)
{
    return MVUserDefaults::store().boolForKey(QLatin1String(key));
}
void setBoolFor(const char* key, bool value)
{
    MVUserDefaults::store().setBool(QLatin1String(key), value);
}
qint64 integerFor(const char* key)
{
    return MVUserDefaults::store().integerForKey(QLatin1String(key));
}
void setIntegerFor(const char* key, qint64 value)
{
    MVUserDefaults::store().setInteger(QLatin1String(key), value);
}

// Only text that starts with '#' is passed to QColor; anything else, a colour name for example,
// gives an invalid colour. QColor reads eight digits as #AARRGGBB, so the registered "#00000000"
// is fully transparent.
QColor parseColor(const QString& name)
{
    return name.startsWith(QLatin1Char('#')) ? QColor(name) : QColor();
}

// A stored colour string; one that does not parse reads as the registered colour.
QColor colorFor(const char* key)
{
    const QString name = QLatin1String(key);
    const QColor color = parseColor(MVUserDefaults::store().stringForKey(name));
    // Example: a stored "white" does not start with '#', so SubtitleFontColor falls back to the
    // registered "#FFFFFFFF".
    return color.isValid() ? color : parseColor(registrationDomain().value(name).toString());
}

// Secret maps are kept as the settings file's JSON form, with binary values base64-tagged.
QVariantMap loadSecretMap(const QString& key, int valueType)
{
    const QByteArray stored = mv::SecretStore::instance().load(key);
    // When nothing is stored, the result is an empty map without any decoding.
    if (stored.isEmpty())
        return {};
    QVariantMap map = mv::UserDefaults::decode(stored);
    // Entries of any other type are dropped, so callers only see byte arrays for paired devices
    // and strings for passwords; the filtered map is not written back.
    for (auto it = map.begin(); it != map.end();) {
        if (it.value().typeId() == valueType)
            ++it;
        else
            it = map.erase(it);
    }
    return map;
}

void storeSecretMap(const QString& key, const QVariantMap& map)
{
    // An empty map is passed on as an empty byte array, which loadSecretMap reads back as an empty
    // map.
    mv::SecretStore::instance().store(key, map.isEmpty() ? QByteArray() : mv::UserDefaults::encode(map));
}

} // namespace

mv::UserDefaults& MVUserDefaults::store()
{
    // The serial of the store that last had the defaults registered, shared by all callers.
    static std::atomic<quint64> registeredSerial{0};
    mv::UserDefaults& store = mv::UserDefaults::standard();
    // Registers again whenever the standard store's serial differs from the recorded one, so a
    // store with a new serial still has the defaults. The serial is read after registering, so if
    // registerDefaults changes it, the next call does not register again.
    if (registeredSerial.load() != store.serial()) {
        store.registerDefaults(registrationDomain());
        registeredSerial.store(store.serial());
    }
    return store;
}

bool MVUserDefaults::wasScreenMirroringTipShown()
{
    return boolFor("ScreenMirroringTipWasShown");
}
void MVUserDefaults::setScreenMirroringTipShown(bool shown)
{
    setBoolFor("ScreenMirroringTipWasShown", shown);
}
bool MVUserDefaults::allowsSendStatistics()
{
    return boolFor("SendStatistics");
}
void MVUserDefaults::setAllowsSendStatistics(bool allows)
{
    setBoolFor("SendStatistics", allows);
}
bool MVUserDefaults::autoLaunchAtSystemLogin()
{
    return boolFor("AutoLaunchAtSystemLogin");
}
void MVUserDefaults::setAutoLaunchAtSystemLogin(bool launch)
{
    setBoolFor("AutoLaunchAtSystemLogin", launch);
}
qint64 MVUserDefaults::subFileNameRule()
{
    return integerFor("SubtitleFileNameRule");
}
qint64 MVUserDefaults::externalAudioNameRule()
{
    return integerFor("ExternalAudioFileNameRule");
}
float MVUserDefaults::volume()
{
    // Registered as the double 15.0 and read back as a float.
    return store().floatForKey(QStringLiteral("Volume"));
}
void MVUserDefaults::setVolume(float volume)
{
    store().setFloat(QStringLiteral("Volume"), volume);
}
bool MVUserDefaults::isPlaybackResumeEnabled()
{
    return boolFor("PlaybackResumeEnabled");
}
bool MVUserDefaults::showsTotalTime()
{
    return boolFor("ShowsTotalTime");
}
void MVUserDefaults::setShowsTotalTime(bool shows)
{
    setBoolFor("ShowsTotalTime", shows);
}
bool MVUserDefaults::usesNativePlaybackWhenStreaming()
{
    return boolFor("UseNativePlayback");
}
bool MVUserDefaults::isOpenH264EncoderForced()
{
    return boolFor("UseOpenH264Encoder");
}
qint64 MVUserDefaults::streamingQuality()
{
    return integerFor("StreamingQuality");
}
void MVUserDefaults::setStreamingQuality(qint64 quality)
{
    setIntegerFor("StreamingQuality", quality);
}
qint64 MVUserDefaults::streamingBitrate()
{
    return integerFor("StreamingBitrate");
}
void MVUserDefaults::setStreamingBitrate(qint64 bitrate)
{
    setIntegerFor("StreamingBitrate", bitrate);
}
float MVUserDefaults::streamingBufferDuration()
{
    // Registered as the 32-bit integer 100 but read through floatForKey; the store does the
    // conversion.
    return store().floatForKey(QStringLiteral("StreamingBufferDuration"));
}
bool MVUserDefaults::areSubtitlesEnabledWhenStreaming()
{
    return boolFor("EnableSubtitles");
}
bool MVUserDefaults::isSubtitlesExtractionEnabled()
{
    return boolFor("EnableSubtitlesExtraction");
}
bool MVUserDefaults::shouldConvertSubsToUTF8()
{
    return boolFor("ForceConvertSubtitlesToUTF8");
}
bool MVUserDefaults::dontAskAgainSeekWhenHLS()
{
    return boolFor("DontAskAgainSeekWhenHLS");
}
void MVUserDefaults::setDontAskAgainSeekWhenHLS(bool dontAsk)
{
    setBoolFor("DontAskAgainSeekWhenHLS", dontAsk);
}
bool MVUserDefaults::sendsStopBeforePlayingViaDLNA()
{
    return boolFor("SendStopBeforePlayingViaDLNA");
}

float MVUserDefaults::subtitleEncodingConfidenceThreshold()
{
    return store().floatForKey(QStringLiteral("SubEncConfidenceThreshold"));
}

quint32 MVUserDefaults::subtitleFallbackEncoding()
{
    // Stored as a 64-bit integer; the cast keeps the low 32 bits.
    return static_cast<quint32>(integerFor("SubtitleFallbackEncoding"));
}

void MVUserDefaults::setSubtitleFallbackEncoding(quint32 encoding)
{
    // A quint32 widens into qint64 without a change of sign, so reading it back through the getter
    // gives the same value.
    setIntegerFor("SubtitleFallbackEncoding", encoding);
}

QColor MVUserDefaults::subtitleForegroundColor()
{
    return colorFor("SubtitleFontColor");
}
QColor MVUserDefaults::subtitleBorderColor()
{
    return colorFor("SubtitleBorderColor");
}
QColor MVUserDefaults::subtitleBackgroundColor()
{
    return colorFor("SubtitleBackgroundColor");
}
double MVUserDefaults::subtitleScale()
{
    return store().doubleForKey(QStringLiteral("SubtitleScale"));
}
void MVUserDefaults::setSubtitleScale(double scale)
{
    store().setDouble(QStringLiteral("SubtitleScale"), scale);
}
qint64 MVUserDefaults::subtitlePosition()
{
    return integerFor("SubtitlePosition");
}
bool MVUserDefaults::shouldFixWebVTTSubPosition()
{
    return boolFor("FixWebVTTSubPos");
}
bool MVUserDefaults::shouldFixChromecastSubsBackgroundAlpha()
{
    return boolFor("FixChromecastSubsBkgAlpha");
}

QString MVUserDefaults::chromecastSubtitleFontFamily()
{
    return store().stringForKey(QStringLiteral("ChromecastSubtitleFontFamily"));
}

bool MVUserDefaults::optionDontAskMeAgainRemoveItemFromPlaylist()
{
    return boolFor("DontAskMeAgainRemoveItemFromPlaylist");
}

void MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(bool dontAsk)
{
    setBoolFor("DontAskMeAgainRemoveItemFromPlaylist", dontAsk);
}

bool MVUserDefaults::optionDontAskMeAgainClearPlaylist()
{
    return boolFor("DontAskMeAgainClearPlaylist");
}

void MVUserDefaults::setOptionDontAskMeAgainClearPlaylist(bool dontAsk)
{
    setBoolFor("DontAskMeAgainClearPlaylist", dontAsk);
}

bool MVUserDefaults::optionDontAskMeAgainResumePlayback()
{
    return boolFor("DontAskMeAgainResumePlayback");
}

void MVUserDefaults::setOptionDontAskMeAgainResumePlayback(bool dontAsk)
{
    setBoolFor("DontAskMeAgainResumePlayback", dontAsk);
}

bool MVUserDefaults::capturesCursorWhenMirroring()
{
    return boolFor("CapturesCursor");
}
bool MVUserDefaults::capturesMouseClicksWhenMirroring()
{
    return boolFor("CapturesMouseClicks");
}
bool MVUserDefaults::scalesToFitTVWhenMirroring()
{
    return boolFor("ScaleToFitTV");
}
qint64 MVUserDefaults::mirroringQuality()
{
    return integerFor("MirroringQuality");
}
void MVUserDefaults::setMirroringQuality(qint64 quality)
{
    setIntegerFor("MirroringQuality", quality);
}
qint64 MVUserDefaults::playbackStartTimeout()
{
    return integerFor("PlaybackStartTimeout");
}
bool MVUserDefaults::shouldConvertAudioToMP3WhenAirPlay()
{
    return boolFor("ForceConvertAudioToMP3WhenAirPlay");
}
bool MVUserDefaults::isFirewallCheckEnabled()
{
    return boolFor("EnableFirewallCheck");
}

QString MVUserDefaults::preferredNetworkInterface()
{
    return store().stringForKey(QStringLiteral("PreferredNetworkInterface"));
}

void MVUserDefaults::setPreferredNetworkInterface(const QString& name)
{
    // An empty name removes the key instead of storing an empty string; the key has no registered
    // default.
    if (name.isEmpty())
        store().removeObjectForKey(QStringLiteral("PreferredNetworkInterface"));
    else
        store().setObject(QStringLiteral("PreferredNetworkInterface"), name);
}

// Unlike the other don't-ask flags, this key is not in registrationDomain.
bool MVUserDefaults::dontAskAgainSeekOnRoku()
{
    return boolFor("DontAskAgainSeekOnRoku");
}
void MVUserDefaults::setDontAskAgainSeekOnRoku(bool dontAsk)
{
    setBoolFor("DontAskAgainSeekOnRoku", dontAsk);
}

QString MVUserDefaults::deviceID()
{
    // One identifier even when two threads ask for the first time together.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const QString stored = store().stringForKey(QStringLiteral("DeviceID"));
    if (stored.size() == kDeviceIDLength)
        return stored;
    // None yet, or a damaged one: a fresh identifier, never one shared with other computers.
    const QString made = MVStringAdditions::randomStringWithLength(kDeviceIDLength).toUpper();
    setDeviceID(made);
    return made;
}

void MVUserDefaults::setDeviceID(const QString& deviceID)
{
    // Stores the value as given, with no length check; a value that is not 16 characters long is
    // replaced on the next deviceID call.
    store().setObject(QStringLiteral("DeviceID"), deviceID);
}

QString MVUserDefaults::airPlayClientUUID()
{
    // A mutex separate from deviceID's, so making one identifier never waits on the other.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const QString key = QStringLiteral("AirPlayClientUUID");
    const QString stored = store().stringForKey(key);
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"));
    // Only six lower-case hex pairs joined by ':' are kept; an upper-case value or any other shape
    // is replaced by a fresh one.
    if (form.match(stored).hasMatch())
        return stored;
    QString made = MVStringAdditions::randomStringWithLength(12);
    // Locally administered, unicast: the second hex digit of the first byte is 2, 6, a or e.
    made[1] = QLatin1Char("26ae"[QStringLiteral("0123456789abcdef").indexOf(made[1]) % 4]);
    // Each of the four digits is reached from four of the sixteen source digits, so the choice
    // stays uniform. Example: "a1b2c3d4e5f6" has '1' at index 1, 1 % 4 = 1 picks '6', and the
    // pairs join to "a6:b2:c3:d4:e5:f6".
    QStringList pairs;
    for (int i = 0; i < 12; i += 2)
        pairs.append(made.mid(i, 2));
    const QString address = pairs.join(QLatin1Char(':'));
    store().setObject(key, address);
    return address;
}

QVariantMap MVUserDefaults::pairedAirPlayDevices()
{
    return loadSecretMap(kPairedAirPlayDevices, QMetaType::QByteArray);
}

void MVUserDefaults::setPairedAirPlayDevices(const QVariantMap& devices)
{
    storeSecretMap(kPairedAirPlayDevices, devices);
}

QVariantMap MVUserDefaults::airPlayDevicePasswords()
{
    return loadSecretMap(kAirPlayDevicePasswords, QMetaType::QString);
}

void MVUserDefaults::setAirPlayDevicePasswords(const QVariantMap& passwords)
{
    storeSecretMap(kAirPlayDevicePasswords, passwords);
}

// This switch and the ones below it up to PreferIPAddressOverHostName have no registered default,
// and nothing in this file sets them.
bool MVUserDefaults::shouldConvertAudioToAC3WhenAirPlay()
{
    return boolFor("ForceAC3WhenAirPlay");
}
bool MVUserDefaults::shouldConvertAudioToAACWhenAirPlay()
{
    return boolFor("ForceAACWhenAirPlay");
}
bool MVUserDefaults::shouldConvertAudioToStereo()
{
    return boolFor("ForceStereo");
}
bool MVUserDefaults::isAirPlay2Forced()
{
    return boolFor("ForceAirPlay2");
}
bool MVUserDefaults::isIPv4Forced()
{
    return boolFor("ForceIPv4");
}
bool MVUserDefaults::isIPv6Forced()
{
    return boolFor("ForceIPv6");
}
bool MVUserDefaults::isIPAddressPreferredOverHostName()
{
    return boolFor("PreferIPAddressOverHostName");
}
QString MVUserDefaults::movieFolderBookmark()
{
    return store().stringForKey(QStringLiteral("MovieFolderBookmark"));
}

void MVUserDefaults::setMovieFolderBookmark(const QString& path)
{
    store().setObject(QStringLiteral("MovieFolderBookmark"), path);
}

quint64 MVUserDefaults::playbackFinishedEventCount()
{
    // The setter stores a quint64; it is read back through the integer getter and cast back to
    // unsigned.
    return static_cast<quint64>(integerFor("PlaybackFinishedEventCount"));
}

void MVUserDefaults::setPlaybackFinishedEventCount(quint64 count)
{
    mv::UserDefaults& defaults = store();
    defaults.setObject(QStringLiteral("PlaybackFinishedEventCount"), QVariant::fromValue(count));
    // Written out at once; this is the only setter here that calls synchronize.
    defaults.synchronize();
}

bool MVUserDefaults::wasPromptedForReview()
{
    return boolFor("PromptedForReview");
}
void MVUserDefaults::setPromptedForReview(bool prompted)
{
    setBoolFor("PromptedForReview", prompted);
}

void MVUserDefaults::resetDialogWarnings()
{
    // Clears the five don't-ask-again flags so each prompt appears again; the Roku flag is written
    // false even though it has no registered default.
    setOptionDontAskMeAgainClearPlaylist(false);
    setOptionDontAskMeAgainRemoveItemFromPlaylist(false);
    setOptionDontAskMeAgainResumePlayback(false);
    setDontAskAgainSeekWhenHLS(false);
    setDontAskAgainSeekOnRoku(false);
}
