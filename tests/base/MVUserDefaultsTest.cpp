/*
 * Tests the settings accessors, which read and write a JSON-backed defaults store and fall back to
 * registered defaults when a key is absent or unusable. Each fixture points the standard store at
 * a settings file in a fresh temporary directory, and selects the memory secret backend through
 * MIRVANE_SECRETS. reopen builds a new store over the same file to mimic a restart, and writeFile
 * replaces the file and then reopens. Table-driven tests pair a key with a lambda that calls an
 * accessor, and they compare the resulting QVariant by value and by type.
 */
#include "base/MVUserDefaults.h"

#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

class MVUserDefaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The variable is put in place before the secret store is reset, so the reset happens with
        // the memory setting already visible.
        qputenv("MIRVANE_SECRETS", "memory");
        mv::SecretStore::resetForTesting();
        m_path = m_dir.filePath(QStringLiteral("settings.json"));
        // The file does not exist yet, and the empty-domain test relies on it staying absent until
        // something is stored.
        mv::UserDefaults::resetStandardForTesting(m_path);
    }

    void TearDown() override
    {
        // Resetting here, before the fixture and its QTemporaryDir are destroyed, keeps later
        // tests from reaching a store tied to this test's deleted file.
        mv::UserDefaults::resetStandardForTesting();
        mv::SecretStore::resetForTesting();
    }

    // A new store reading the same file, as at the next start.
    void reopen() { mv::UserDefaults::resetStandardForTesting(m_path); }

    // Overwrites the settings file with raw JSON and then reopens, so the store reads these bytes.
    // An ASSERT_TRUE inside a void helper returns only from the helper, not from the calling test.
    void writeFile(const QByteArray& json)
    {
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
        file.close();
        reopen();
    }

    // Gives an empty array when the file cannot be opened, for example when nothing has been
    // synchronized yet.
    QByteArray fileContents() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
    QString m_path;
};

// One row of a read table: key labels the row in failure traces, and read calls the accessor and
// wraps its result.
struct ReadCase
{
    const char* key;
    std::function<QVariant()> read;
    QVariant expected; // value and type
};

// QVariant::fromValue keeps the accessor's exact return type, so a float getter matches only a
// float expected value. For that reason the expected literals carry explicit types such as
// qint64(0) or 15.0f.
#define READ(key, expr, expected)                                                                            \
    ReadCase                                                                                                 \
    {                                                                                                        \
        key, [] { return QVariant::fromValue(expr); }, expected                                              \
    }

TEST_F(MVUserDefaultsTest, EmptyDomainReadsTheDefaultOfEverySetting)
{
    const QColor transparent(0, 0, 0, 0);
    // Registered defaults come first, then settings whose default comes from the accessor itself.
    // SUEnableAutomaticChecks has no accessor and is read through the store directly.
    const ReadCase cases[] = {
        READ("ScreenMirroringTipWasShown", MVUserDefaults::wasScreenMirroringTipShown(), false),
        READ("SendStatistics", MVUserDefaults::allowsSendStatistics(), true),
        READ("AutoLaunchAtSystemLogin", MVUserDefaults::autoLaunchAtSystemLogin(), false),
        READ("SubtitleFileNameRule", MVUserDefaults::subFileNameRule(), qint64(0)),
        READ("ExternalAudioFileNameRule", MVUserDefaults::externalAudioNameRule(), qint64(0)),
        READ("Volume", MVUserDefaults::volume(), 15.0f),
        READ("PlaybackResumeEnabled", MVUserDefaults::isPlaybackResumeEnabled(), true),
        READ("ShowsTotalTime", MVUserDefaults::showsTotalTime(), true),
        READ("UseNativePlayback", MVUserDefaults::usesNativePlaybackWhenStreaming(), true),
        READ("UseOpenH264Encoder", MVUserDefaults::isOpenH264EncoderForced(), false),
        READ("StreamingQuality", MVUserDefaults::streamingQuality(), qint64(-1)),
        READ("StreamingBitrate", MVUserDefaults::streamingBitrate(), qint64(-1)),
        READ("StreamingBufferDuration", MVUserDefaults::streamingBufferDuration(), 100.0f),
        READ("EnableSubtitles", MVUserDefaults::areSubtitlesEnabledWhenStreaming(), true),
        READ("EnableSubtitlesExtraction", MVUserDefaults::isSubtitlesExtractionEnabled(), true),
        READ("ForceConvertSubtitlesToUTF8", MVUserDefaults::shouldConvertSubsToUTF8(), true),
        READ("DontAskAgainSeekWhenHLS", MVUserDefaults::dontAskAgainSeekWhenHLS(), false),
        READ("SendStopBeforePlayingViaDLNA", MVUserDefaults::sendsStopBeforePlayingViaDLNA(), true),
        READ("SubEncConfidenceThreshold", MVUserDefaults::subtitleEncodingConfidenceThreshold(), 0.8f),
        READ("SubtitleFallbackEncoding", MVUserDefaults::subtitleFallbackEncoding(), quint32(0x08000100)),
        READ("SubtitleFontColor", MVUserDefaults::subtitleForegroundColor(), QColor(255, 255, 255, 255)),
        READ("SubtitleBorderColor", MVUserDefaults::subtitleBorderColor(), transparent),
        READ("SubtitleBackgroundColor", MVUserDefaults::subtitleBackgroundColor(), transparent),
        READ("SubtitleScale", MVUserDefaults::subtitleScale(), 1.0),
        READ("SubtitlePosition", MVUserDefaults::subtitlePosition(), qint64(93)),
        READ("FixWebVTTSubPos", MVUserDefaults::shouldFixWebVTTSubPosition(), false),
        READ("FixChromecastSubsBkgAlpha", MVUserDefaults::shouldFixChromecastSubsBackgroundAlpha(), false),
        READ("ChromecastSubtitleFontFamily", MVUserDefaults::chromecastSubtitleFontFamily(),
             QStringLiteral("Droid Sans")),
        READ("DontAskMeAgainRemoveItemFromPlaylist",
             MVUserDefaults::optionDontAskMeAgainRemoveItemFromPlaylist(), false),
        READ("DontAskMeAgainClearPlaylist", MVUserDefaults::optionDontAskMeAgainClearPlaylist(), false),
        READ("DontAskMeAgainResumePlayback", MVUserDefaults::optionDontAskMeAgainResumePlayback(), false),
        READ("CapturesCursor", MVUserDefaults::capturesCursorWhenMirroring(), false),
        READ("CapturesMouseClicks", MVUserDefaults::capturesMouseClicksWhenMirroring(), false),
        READ("ScaleToFitTV", MVUserDefaults::scalesToFitTVWhenMirroring(), false),
        READ("MirroringQuality", MVUserDefaults::mirroringQuality(), qint64(-1)),
        READ("PlaybackStartTimeout", MVUserDefaults::playbackStartTimeout(), qint64(25)),
        READ("ForceConvertAudioToMP3WhenAirPlay", MVUserDefaults::shouldConvertAudioToMP3WhenAirPlay(),
             false),
        READ("EnableFirewallCheck", MVUserDefaults::isFirewallCheckEnabled(), true),
        READ("SUEnableAutomaticChecks", MVUserDefaults::store().boolForKey("SUEnableAutomaticChecks"), true),
        // Settings without a registered default.
        READ("PreferredNetworkInterface", MVUserDefaults::preferredNetworkInterface(), QString()),
        READ("DontAskAgainSeekOnRoku", MVUserDefaults::dontAskAgainSeekOnRoku(), false),
        READ("ForceAC3WhenAirPlay", MVUserDefaults::shouldConvertAudioToAC3WhenAirPlay(), false),
        READ("ForceAACWhenAirPlay", MVUserDefaults::shouldConvertAudioToAACWhenAirPlay(), false),
        READ("ForceStereo", MVUserDefaults::shouldConvertAudioToStereo(), false),
        READ("ForceAirPlay2", MVUserDefaults::isAirPlay2Forced(), false),
        READ("ForceIPv4", MVUserDefaults::isIPv4Forced(), false),
        READ("ForceIPv6", MVUserDefaults::isIPv6Forced(), false),
        READ("PreferIPAddressOverHostName", MVUserDefaults::isIPAddressPreferredOverHostName(), false),
        READ("MovieFolderBookmark", MVUserDefaults::movieFolderBookmark(), QString()),
        READ("PlaybackFinishedEventCount", MVUserDefaults::playbackFinishedEventCount(), quint64(0)),
        READ("PromptedForReview", MVUserDefaults::wasPromptedForReview(), false),
        READ("PairedAirPlayDevices", MVUserDefaults::pairedAirPlayDevices(), QVariantMap()),
        READ("AirPlayDevicePasswords", MVUserDefaults::airPlayDevicePasswords(), QVariantMap()),
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.key);
        const QVariant value = c.read();
        // The type is checked on its own line because QVariant equality can compare different
        // numeric types by value.
        EXPECT_EQ(value.typeId(), c.expected.typeId()) << value.typeName();
        EXPECT_EQ(value, c.expected) << value.toString().toStdString();
    }
    // Registered defaults are never written.
    EXPECT_TRUE(MVUserDefaults::store().synchronize());
    // The file's absence shows that reading defaults and synchronizing left nothing on disk.
    EXPECT_FALSE(QFile::exists(m_path));
}

TEST_F(MVUserDefaultsTest, StoredValuesOfTheWrongKindReadAsTheDefault)
{
    // Every value here has the wrong JSON kind for its setting. The table below shows that numeric
    // strings, YES/NO strings, a bare 1 for a bool and a #AARRGGBB colour are still converted.
    // Arrays, objects, unknown words and a bare number given as a colour fall back to the default.
    writeFile(R"({
        "Volume": 42,
        "StreamingBufferDuration": "30",
        "DontAskMeAgainClearPlaylist": "YES",
        "ShowsTotalTime": "NO",
        "PlaybackStartTimeout": "soon",
        "SubtitlePosition": [1],
        "SubtitleFontColor": "#80FF0000",
        "SubtitleBorderColor": "purple-ish",
        "SubtitleBackgroundColor": 7,
        "ChromecastSubtitleFontFamily": {},
        "ForceIPv4": 1,
        "ForceIPv6": "maybe"
    })");
    const ReadCase cases[] = {
        READ("Volume", MVUserDefaults::volume(), 42.0f),
        READ("StreamingBufferDuration", MVUserDefaults::streamingBufferDuration(), 30.0f),
        READ("DontAskMeAgainClearPlaylist", MVUserDefaults::optionDontAskMeAgainClearPlaylist(), true),
        READ("ShowsTotalTime", MVUserDefaults::showsTotalTime(), false),
        READ("PlaybackStartTimeout", MVUserDefaults::playbackStartTimeout(), qint64(25)),
        READ("SubtitlePosition", MVUserDefaults::subtitlePosition(), qint64(93)),
        READ("SubtitleFontColor", MVUserDefaults::subtitleForegroundColor(), QColor(255, 0, 0, 128)),
        READ("SubtitleBorderColor", MVUserDefaults::subtitleBorderColor(), QColor(0, 0, 0, 0)),
        READ("SubtitleBackgroundColor", MVUserDefaults::subtitleBackgroundColor(), QColor(0, 0, 0, 0)),
        READ("ChromecastSubtitleFontFamily", MVUserDefaults::chromecastSubtitleFontFamily(),
             QStringLiteral("Droid Sans")),
        READ("ForceIPv4", MVUserDefaults::isIPv4Forced(), true),
        READ("ForceIPv6", MVUserDefaults::isIPv6Forced(), false),
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.key);
        // Type is not compared separately here, so these rows check only that the value was
        // converted correctly.
        EXPECT_EQ(c.read(), c.expected);
    }
}

// Extends a read row with a setter. The setter runs first, and read is then checked once in memory
// and once more after reopen.
struct WriteCase
{
    const char* key;
    std::function<void()> write;
    std::function<QVariant()> read;
    QVariant expected;
};

#define WRITE(key, setter, getter, expected)                                                                 \
    WriteCase                                                                                                \
    {                                                                                                        \
        key, [] { setter; }, [] { return QVariant::fromValue(getter); }, expected                            \
    }

TEST_F(MVUserDefaultsTest, SettersStoreUnderTheirKeyAndSurviveARestart)
{
    // 2^40 + 1 does not fit in 32 bits and has its lowest bit set. Truncated to 32 bits it would
    // read back as 1, and a float would lose the trailing +1.
    const quint64 count = (quint64(1) << 40) + 1;
    const WriteCase cases[] = {
        WRITE("ScreenMirroringTipWasShown", MVUserDefaults::setScreenMirroringTipShown(true),
              MVUserDefaults::wasScreenMirroringTipShown(), true),
        WRITE("SendStatistics", MVUserDefaults::setAllowsSendStatistics(false),
              MVUserDefaults::allowsSendStatistics(), false),
        WRITE("AutoLaunchAtSystemLogin", MVUserDefaults::setAutoLaunchAtSystemLogin(true),
              MVUserDefaults::autoLaunchAtSystemLogin(), true),
        WRITE("Volume", MVUserDefaults::setVolume(42.5f), MVUserDefaults::volume(), 42.5f),
        WRITE("ShowsTotalTime", MVUserDefaults::setShowsTotalTime(false), MVUserDefaults::showsTotalTime(),
              false),
        WRITE("StreamingQuality", MVUserDefaults::setStreamingQuality(720),
              MVUserDefaults::streamingQuality(), qint64(720)),
        WRITE("StreamingBitrate", MVUserDefaults::setStreamingBitrate(4000),
              MVUserDefaults::streamingBitrate(), qint64(4000)),
        WRITE("DontAskAgainSeekWhenHLS", MVUserDefaults::setDontAskAgainSeekWhenHLS(true),
              MVUserDefaults::dontAskAgainSeekWhenHLS(), true),
        WRITE("SubtitleFallbackEncoding", MVUserDefaults::setSubtitleFallbackEncoding(0x0A00),
              MVUserDefaults::subtitleFallbackEncoding(), quint32(0x0A00)),
        WRITE("SubtitleScale", MVUserDefaults::setSubtitleScale(1.5), MVUserDefaults::subtitleScale(), 1.5),
        WRITE("DontAskMeAgainRemoveItemFromPlaylist",
              MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(true),
              MVUserDefaults::optionDontAskMeAgainRemoveItemFromPlaylist(), true),
        WRITE("DontAskMeAgainClearPlaylist", MVUserDefaults::setOptionDontAskMeAgainClearPlaylist(true),
              MVUserDefaults::optionDontAskMeAgainClearPlaylist(), true),
        WRITE("DontAskMeAgainResumePlayback", MVUserDefaults::setOptionDontAskMeAgainResumePlayback(true),
              MVUserDefaults::optionDontAskMeAgainResumePlayback(), true),
        WRITE("MirroringQuality", MVUserDefaults::setMirroringQuality(1080),
              MVUserDefaults::mirroringQuality(), qint64(1080)),
        WRITE("PreferredNetworkInterface", MVUserDefaults::setPreferredNetworkInterface("eth0"),
              MVUserDefaults::preferredNetworkInterface(), QStringLiteral("eth0")),
        WRITE("DontAskAgainSeekOnRoku", MVUserDefaults::setDontAskAgainSeekOnRoku(true),
              MVUserDefaults::dontAskAgainSeekOnRoku(), true),
        WRITE("DeviceID", MVUserDefaults::setDeviceID("0123456789ABCDEF"), MVUserDefaults::deviceID(),
              QStringLiteral("0123456789ABCDEF")),
        WRITE("MovieFolderBookmark", MVUserDefaults::setMovieFolderBookmark("/home/u/Films"),
              MVUserDefaults::movieFolderBookmark(), QStringLiteral("/home/u/Films")),
        WRITE("PromptedForReview", MVUserDefaults::setPromptedForReview(true),
              MVUserDefaults::wasPromptedForReview(), true),
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.key);
        c.write();
        EXPECT_EQ(c.read(), c.expected);
        // persistentDomain holds what was stored, so this proves the setter wrote its key rather
        // than leaving the getter on its default.
        EXPECT_TRUE(MVUserDefaults::store().persistentDomain().contains(c.key));
    }
    // This setter writes the file at once and takes the table's earlier changes with it, so the
    // reopen below finds them on disk without an explicit synchronize.
    MVUserDefaults::setPlaybackFinishedEventCount(count);
    // reopen drops the in-memory store, so every getter below reads its value back from the file.
    reopen();
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.read(), c.expected);
    }
    EXPECT_EQ(MVUserDefaults::playbackFinishedEventCount(), count);
}

TEST_F(MVUserDefaultsTest, PlaybackFinishedEventCountIsWrittenAtOnce)
{
    // An int is passed to a float setter, and doubleForKey later reads the stored number back as
    // 33.0.
    MVUserDefaults::setVolume(33);
    MVUserDefaults::setPlaybackFinishedEventCount(7);
    // No event loop ran: the setter itself wrote the file, with the earlier change too.
    mv::UserDefaults onDisk(m_path);
    EXPECT_EQ(onDisk.integerForKey("PlaybackFinishedEventCount"), 7);
    EXPECT_EQ(onDisk.doubleForKey("Volume"), 33.0);
}

TEST_F(MVUserDefaultsTest, DeviceIDIsMadeOnceAndKept)
{
    const QString id = MVUserDefaults::deviceID();
    // The value must be sixteen uppercase hexadecimal characters, anchored at both ends so that
    // longer or shorter values fail.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(id).hasMatch()) << id.toStdString();
    // The second call must return the stored value, not generate a new one.
    EXPECT_EQ(MVUserDefaults::deviceID(), id);
    EXPECT_EQ(MVUserDefaults::store().stringForKey("DeviceID"), id);
    reopen();
    // After reopen the identifier can only come from the file.
    EXPECT_EQ(MVUserDefaults::deviceID(), id);

    // Another installation (an empty settings file) gets another identifier.
    writeFile("{}");
    // With the key gone a fresh random identifier is drawn, and it matching the old one by chance
    // is vanishingly unlikely.
    EXPECT_NE(MVUserDefaults::deviceID(), id);
}

TEST_F(MVUserDefaultsTest, ADamagedDeviceIDIsReplacedByAFreshOne)
{
    // The values are too short, one character too long, and empty. All are valid hex characters,
    // so only their length makes them invalid.
    const char* damaged[] = {"0123456789AB", "0123456789ABCDEF0", ""};
    QStringList seen;
    for (const char* value : damaged) {
        SCOPED_TRACE(value);
        // setObject on the store puts the damaged value under the key directly, without going
        // through setDeviceID.
        MVUserDefaults::store().setObject("DeviceID", QString::fromLatin1(value));
        const QString id = MVUserDefaults::deviceID();
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(id).hasMatch()) << id.toStdString();
        EXPECT_EQ(MVUserDefaults::store().stringForKey("DeviceID"), id);
        EXPECT_FALSE(seen.contains(id)); // not a fixed identifier
        seen.append(id);
    }
}

TEST_F(MVUserDefaultsTest, EmptyPreferredNetworkInterfaceRemovesTheKey)
{
    MVUserDefaults::setPreferredNetworkInterface("wlan0");
    // An empty string removes the key instead of storing it, so the getter falls back to its empty
    // default.
    MVUserDefaults::setPreferredNetworkInterface(QString());
    EXPECT_FALSE(MVUserDefaults::store().persistentDomain().contains("PreferredNetworkInterface"));
    EXPECT_TRUE(MVUserDefaults::preferredNetworkInterface().isEmpty());
}

TEST_F(MVUserDefaultsTest, ResetDialogWarningsStoresNoInAllFive)
{
    MVUserDefaults::setOptionDontAskMeAgainClearPlaylist(true);
    MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(true);
    MVUserDefaults::setOptionDontAskMeAgainResumePlayback(true);
    MVUserDefaults::setDontAskAgainSeekWhenHLS(true);
    // This writes an explicit false for five keys, including DontAskAgainSeekOnRoku, which this
    // test never set.
    MVUserDefaults::resetDialogWarnings();
    EXPECT_FALSE(MVUserDefaults::optionDontAskMeAgainClearPlaylist());
    EXPECT_FALSE(MVUserDefaults::optionDontAskMeAgainRemoveItemFromPlaylist());
    EXPECT_FALSE(MVUserDefaults::optionDontAskMeAgainResumePlayback());
    EXPECT_FALSE(MVUserDefaults::dontAskAgainSeekWhenHLS());
    EXPECT_FALSE(MVUserDefaults::dontAskAgainSeekOnRoku());
    const QVariantMap stored = MVUserDefaults::store().persistentDomain();
    for (const char* key :
         {"DontAskMeAgainClearPlaylist", "DontAskMeAgainRemoveItemFromPlaylist",
          "DontAskMeAgainResumePlayback", "DontAskAgainSeekWhenHLS", "DontAskAgainSeekOnRoku"}) {
        SCOPED_TRACE(key);
        // The check reads persistentDomain rather than the getters, which shows that false was
        // actually written and the getter is not just defaulting.
        EXPECT_EQ(stored.value(key), QVariant(false));
    }
}

// Pairing data and passwords are kept apart from the settings. Neither the settings file nor
// standard output may contain their values or even their key names, whether raw, base64 or hex.
TEST_F(MVUserDefaultsTest, PairingsAndPasswordsStayOutOfTheSettingsFileAndLog)
{
    // Test bytes whose base64 and hex forms are searched for below.
    const QByteArray pairing = QByteArray::fromHex("00112233445566778899aabbccddeeff"
                                                   "00112233445566778899aabbccddee01");
    const QVariantMap paired{{"AA:BB:CC:DD:EE:FF", pairing}};
    const QVariantMap passwords{{"192.168.1.20:7000", QStringLiteral("hunter2")}};

    ::testing::internal::CaptureStdout();
    MVUserDefaults::setPairedAirPlayDevices(paired);
    MVUserDefaults::setAirPlayDevicePasswords(passwords);
    EXPECT_EQ(MVUserDefaults::pairedAirPlayDevices(), paired);
    EXPECT_EQ(MVUserDefaults::airPlayDevicePasswords(), passwords);
    // A non-secret change gives synchronize something to write, so the file exists and searching
    // it means something. The Volume assertion below checks this.
    MVUserDefaults::setVolume(20);
    ASSERT_TRUE(MVUserDefaults::store().synchronize());
    // Output is captured from before the setters through synchronize, which covers any logging
    // they do.
    const std::string log = ::testing::internal::GetCapturedStdout();

    const QByteArray json = fileContents();
    ASSERT_TRUE(json.contains("Volume"));
    for (const QByteArray& secret : {QByteArray("PairedAirPlayDevices"), QByteArray("AirPlayDevicePasswords"),
                                     QByteArray("hunter2"), pairing.toBase64(), pairing.toHex()}) {
        SCOPED_TRACE(secret.toStdString());
        EXPECT_FALSE(json.contains(secret));
        EXPECT_EQ(log.find(secret.toStdString()), std::string::npos);
    }

    // Clearing the passwords with an empty map must leave the pairings stored next to them
    // untouched.
    MVUserDefaults::setAirPlayDevicePasswords({});
    EXPECT_TRUE(MVUserDefaults::airPlayDevicePasswords().isEmpty());
    EXPECT_EQ(MVUserDefaults::pairedAirPlayDevices(), paired);
}

} // namespace
