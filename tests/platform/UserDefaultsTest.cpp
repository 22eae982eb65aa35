/*
 * Checks a JSON-backed settings store. Typed reads must convert stored values and fall back to
 * registered defaults. Values must round-trip through the file with their types and full 64-bit
 * integers intact, while registered defaults stay out of it. Changes are written after a delay
 * rather than on each set. They are also written at least about once a second under a steady
 * stream of changes, on synchronize, and when the application quits, including a change that an
 * earlier failed write missed. Each test uses a fresh temporary directory, and its file path is
 * passed to each store it opens.
 */
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "support/TestUtils.h"

namespace {

// path() names the settings file in a subfolder of the temporary directory that does not exist
// until something creates it.
class UserDefaultsTest : public ::testing::Test
{
protected:
    QString path() const { return m_dir.filePath(QStringLiteral("config/mirvane/settings.json")); }

    QByteArray fileContents() const
    {
        QFile file(path());
        // A missing or unreadable file reads as empty, so content checks simply fail instead of
        // erroring.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void writeFile(const QByteArray& contents) const
    {
        // Creates the nested folders first; the file is closed and flushed when it leaves scope,
        // before a store reads it.
        QDir().mkpath(QFileInfo(path()).path());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    QTemporaryDir m_dir;
};

enum class Read
{
    Bool,
    Integer,
    Double,
    String,
};

// One typed read: the JSON stored under key K, the default registered for K if any, which getter
// to call and the value it must return.
struct ConversionCase
{
    const char* what;
    const char* storedJson; // the value as it appears in the settings file
    QVariant registered;    // invalid: no registered default
    Read read;
    QVariant expected;
};

TEST_F(UserDefaultsTest, TypedReadsConvertFileValuesAndFallBackToTheRegisteredDefault)
{
    // Traced: 7.9 and -7.9 truncate toward zero to 7 and -7. 1e30 does not fit a 64-bit integer,
    // so the registered -1 is returned. A value that cannot be converted, such as a list, a map,
    // "abc", or "maybe" read as bool, also falls back to the default, or to zero or false when
    // none is registered.
    const ConversionCase cases[] = {
        {"integer read as float", "42", 15.0, Read::Double, 42.0},
        {"\"YES\" read as bool", "\"YES\"", false, Read::Bool, true},
        {"\"no\" read as bool", "\"no\"", true, Read::Bool, false},
        {"\"true\" read as bool", "\"true\"", false, Read::Bool, true},
        {"number read as bool", "2", false, Read::Bool, true},
        {"zero read as bool", "0", true, Read::Bool, false},
        {"double truncated", "7.9", qint64(0), Read::Integer, qint64(7)},
        {"negative double truncated", "-7.9", qint64(0), Read::Integer, qint64(-7)},
        {"numeric string read as integer", "\"12\"", qint64(0), Read::Integer, qint64(12)},
        {"numeric string read as double", "\"2.5\"", 1.0, Read::Double, 2.5},
        {"bool read as integer", "true", qint64(5), Read::Integer, qint64(1)},
        {"number read as string", "5", QStringLiteral("x"), Read::String, QStringLiteral("5")},
        {"non-number read as integer", "\"abc\"", 25, Read::Integer, qint64(25)},
        {"list read as double", "[1, 2]", 15.0, Read::Double, 15.0},
        {"map read as bool", "{\"a\": 1}", true, Read::Bool, true},
        {"other word read as bool", "\"maybe\"", true, Read::Bool, true},
        {"map read as string", "{\"a\": 1}", QStringLiteral("Droid Sans"), Read::String,
         QStringLiteral("Droid Sans")},
        {"out of range double as integer", "1e30", qint64(-1), Read::Integer, qint64(-1)},
        {"non-number, no default", "\"abc\"", QVariant(), Read::Integer, qint64(0)},
        {"list as bool, no default", "[true]", QVariant(), Read::Bool, false},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(QByteArray("{\"K\": ") + c.storedJson + "}");
        // A fresh store per case reads the file just written for that case.
        mv::UserDefaults defaults(path());
        if (c.registered.isValid())
            defaults.registerDefaults({{QStringLiteral("K"), c.registered}});
        switch (c.read) {
        case Read::Bool:
            EXPECT_EQ(defaults.boolForKey("K"), c.expected.toBool());
            break;
        case Read::Integer:
            EXPECT_EQ(defaults.integerForKey("K"), c.expected.toLongLong());
            break;
        case Read::Double:
            // Double reads are also checked through floatForKey, which must give the same value
            // narrowed to float.
            EXPECT_DOUBLE_EQ(defaults.doubleForKey("K"), c.expected.toDouble());
            EXPECT_FLOAT_EQ(defaults.floatForKey("K"), c.expected.toFloat());
            break;
        case Read::String:
            EXPECT_EQ(defaults.stringForKey("K"), c.expected.toString());
            break;
        }
    }
}

// With no file and no default, each getter gives its empty value: invalid, false, zero, a null
// string or data, or an empty list or map.
TEST_F(UserDefaultsTest, UnknownKeysReadAsNothing)
{
    mv::UserDefaults defaults(path());
    EXPECT_FALSE(defaults.objectForKey("Nope").isValid());
    EXPECT_FALSE(defaults.boolForKey("Nope"));
    EXPECT_EQ(defaults.integerForKey("Nope"), 0);
    EXPECT_EQ(defaults.doubleForKey("Nope"), 0.0);
    EXPECT_TRUE(defaults.stringForKey("Nope").isNull());
    EXPECT_TRUE(defaults.dataForKey("Nope").isNull());
    EXPECT_TRUE(defaults.arrayForKey("Nope").isEmpty());
    EXPECT_TRUE(defaults.dictionaryForKey("Nope").isEmpty());
}

TEST_F(UserDefaultsTest, ValuesSurviveANewStoreAndDefaultsAreNeverWritten)
{
    const qint64 big = (qint64(1) << 53) + 1; // not representable as a double
    const QVariantList playlist = {
        QVariantMap{{"Path", QStringLiteral("/home/u/Films/Ünïcode \"quoted\".mkv")},
                    {"LastStoppedTime", qint64(5423)},
                    {"Size", std::numeric_limits<qint64>::max()},
                    {"Duration", 5999.25},
                    {"Failed", false},
                    {"SubFiles", QVariantList{QStringLiteral("/a.srt"), QStringLiteral("/b.srt")}}},
        QVariantMap{{"Path", QStringLiteral("/x.mp3")}, {"Nested", QVariantMap{{"Deep", QVariantList{}}}}},
    };
    // Includes bytes that are not valid UTF-8, which must still come back as the same QByteArray
    // after the JSON round trip.
    const QByteArray binary("\x00\x01\xfe\xff binary", 11);
    // Keys starting with $ must stay plain map entries, and the "$data" string must come back as
    // text, not as binary.
    const QVariantMap tricky{{"$data", QStringLiteral("not binary")}, {"$$x", 1}};
    {
        mv::UserDefaults defaults(path());
        defaults.registerDefaults({{"Registered", 7}});
        defaults.setObject("Playlist", playlist);
        // Must be stored without passing through a double, so that after reload integerForKey
        // gives back 2^53 + 1 exactly.
        defaults.setInteger("Big", big);
        defaults.setInteger("Min", std::numeric_limits<qint64>::min());
        defaults.setObject("Data", binary);
        defaults.setObject("Tricky", tricky);
        defaults.setBool("Flag", true);
        defaults.setFloat("Volume", 42.5f);
        defaults.setObject("Gone", QStringLiteral("soon"));
        // Set and then removed before the write, so the key must be absent after reload rather
        // than stored empty.
        defaults.removeObjectForKey("Gone");
        ASSERT_TRUE(defaults.synchronize());
    }
    mv::UserDefaults reloaded(path());
    EXPECT_EQ(reloaded.arrayForKey("Playlist"), playlist);
    const QVariantMap first = reloaded.arrayForKey("Playlist").first().toMap();
    EXPECT_EQ(first.value("Size").toLongLong(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(first.value("Failed").typeId(), QMetaType::Bool);
    EXPECT_EQ(reloaded.integerForKey("Big"), big);
    EXPECT_EQ(reloaded.integerForKey("Min"), std::numeric_limits<qint64>::min());
    EXPECT_EQ(reloaded.dataForKey("Data"), binary);
    EXPECT_EQ(reloaded.dictionaryForKey("Tricky"), tricky);
    EXPECT_TRUE(reloaded.boolForKey("Flag"));
    EXPECT_FLOAT_EQ(reloaded.floatForKey("Volume"), 42.5f);
    EXPECT_FALSE(reloaded.objectForKey("Gone").isValid());
    // The registered default stays readable through the getters, but persistentDomain must hold
    // only values that were set.
    EXPECT_FALSE(reloaded.persistentDomain().contains("Registered"));
}

TEST_F(UserDefaultsTest, FileIsPrivateAndReplacedWholesale)
{
    {
        mv::UserDefaults defaults(path());
        defaults.setObject("A", QStringLiteral("first"));
        ASSERT_TRUE(defaults.synchronize());
        defaults.setObject("A", QStringLiteral("second"));
        ASSERT_TRUE(defaults.synchronize());
    }
    struct stat info
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the settings file itself is left in its folder (no temporary files).
    EXPECT_EQ(QDir(QFileInfo(path()).path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("settings.json")});
    EXPECT_TRUE(fileContents().contains("second"));
}

TEST_F(UserDefaultsTest, ChangesReachTheFileSoonFromAnyThread)
{
    // First made on a worker thread, as a first use from a background queue would.
    std::unique_ptr<mv::UserDefaults> defaults;
    // The store is created and first changed on a worker thread that has finished before the main
    // thread changes it; the delayed write must carry both changes.
    std::thread maker([&] {
        defaults = std::make_unique<mv::UserDefaults>(path());
        defaults->setObject("FromWorker", QStringLiteral("worker value"));
    });
    maker.join();
    defaults->setObject("FromMain", 1);
    EXPECT_FALSE(QFile::exists(path())); // written a little later, not at every change
    ASSERT_TRUE(mv::test::waitUntil([&] {
        const QByteArray json = fileContents();
        return json.contains("FromMain") && json.contains("worker value");
    }));
}

TEST_F(UserDefaultsTest, ASteadyStreamOfChangesIsStillWrittenAboutEverySecond)
{
    // A setting changed five times a second (a slider dragged, a position saved) for as long as
    // the test waits: each write must come about a second after the first change not yet written,
    // not once the changes stop.
    mv::UserDefaults defaults(path());
    int changes = 0;
    QTimer changer;
    changer.setInterval(200);
    // Each tick stores the next count, so the number in the file shows how many changes had been
    // made when it was written.
    QObject::connect(&changer, &QTimer::timeout, [&] { defaults.setObject("Steady", ++changes); });
    defaults.setObject("Steady", ++changes);
    changer.start();

    const auto writtenValue = [&] {
        return QJsonDocument::fromJson(fileContents()).object().value(QStringLiteral("Steady")).toInt();
    };
    // The second wait needs a later value to appear while changes keep coming, showing that writes
    // go on rather than waiting for the changes to stop.
    ASSERT_TRUE(mv::test::waitUntil([&] { return writtenValue() > 0; }, std::chrono::milliseconds(2500)))
        << "nothing written after " << changes << " changes";
    const int firstWritten = writtenValue();
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return writtenValue() > firstWritten; }, std::chrono::milliseconds(2500)))
        << "the file kept value " << firstWritten << " through " << changes << " changes";
}

TEST_F(UserDefaultsTest, PendingChangesAreWrittenWhenTheApplicationQuits)
{
    mv::UserDefaults defaults(path());
    defaults.setObject("AtQuit", true);
    // Posting quit with a zero delay lets exec start its loop and end it at once; quitting must
    // make the store write its pending change.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec(); // returns long before the delayed write is due
    EXPECT_TRUE(fileContents().contains("AtQuit"));
}

TEST_F(UserDefaultsTest, AChangeAFailedWriteMissedIsWrittenAtQuit)
{
    // A plain file where the settings folder belongs: the write cannot make its folder.
    const QString blocker = m_dir.filePath(QStringLiteral("config"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    mv::UserDefaults defaults(path());
    defaults.setObject("Survives", QStringLiteral("a failed write"));
    // The folder cannot be created, so synchronize reports false and the change stays pending.
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_FALSE(defaults.synchronize()); // still pending, still failing

    // Nothing changes after the folder is free again: the write at quit must still carry it.
    ASSERT_TRUE(QFile::remove(blocker));
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_TRUE(fileContents().contains("a failed write"));
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsKeptAsideAndDefaultsApply)
{
    // Malformed JSON must be copied aside unchanged to settings.json.bad, and the store starts
    // empty, so the registered 15.0 is read.
    writeFile("{ this is not json");
    mv::UserDefaults defaults(path());
    defaults.registerDefaults({{"Volume", 15.0}});
    EXPECT_EQ(defaults.doubleForKey("Volume"), 15.0);
    QFile kept(path() + ".bad");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{ this is not json"));
}

TEST_F(UserDefaultsTest, StandardStoreCanBeReopenedByTests)
{
    // Each reset puts a new shared store in place, as the changed serial shows, and the new store
    // reads back the value set before the reset.
    mv::UserDefaults::resetStandardForTesting(path());
    mv::UserDefaults::standard().setObject("Kept", QStringLiteral("yes"));
    const quint64 firstSerial = mv::UserDefaults::standard().serial();
    mv::UserDefaults::resetStandardForTesting(path()); // writes the pending change
    EXPECT_NE(mv::UserDefaults::standard().serial(), firstSerial);
    EXPECT_EQ(mv::UserDefaults::standard().stringForKey("Kept"), QStringLiteral("yes"));
    EXPECT_EQ(mv::UserDefaults::standard().filePath(), path());
    // With no argument, the shared store goes back to the standard file path.
    mv::UserDefaults::resetStandardForTesting();
    EXPECT_EQ(mv::UserDefaults::standard().filePath(), mv::UserDefaults::standardFilePath());
}

} // namespace
