/*
 * Checks subtitle charset detection and conversion to UTF-8 against fixture bytes made by ICU and
 * glibc iconv rather than by the code under test. Each test writes bytes into a QTemporaryDir and
 * asks MVFileUtils for a charset name or a detection. It then converts with that name and reads
 * the output back to compare the text. Two pieces of state are shared across tests: the user
 * defaults store, whose threshold and fallback keys one test sets and then removes, and the
 * subtitles temporary folder, which the last test fills and then clears. The first test asserts
 * the default settings, so it relies on no earlier test leaving those keys behind.
 */
#include "base/MVFileUtils.h"

#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "platform/StringEncoding.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <iconv.h>

#include "DialogueSamples.h"

namespace {

using mv::StringEncoding;

// Text encoded by ICU directly, so fixtures do not depend on the code under test.
QByteArray encoded(const QString& text, const char* converterName)
{
    // ICU calls return at once when handed a failing status, so one status threaded through open,
    // callback setup and conversion carries a failure from any step to the check after conversion.
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(converterName, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << converterName;
    if (!converter)
        return {};
    // The STOP callback makes a character the charset cannot hold an error instead of a substitute
    // byte, so a fixture can never quietly differ from its text.
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Four bytes per UTF-16 unit plus 16 of headroom; 30 units give 136 bytes. A buffer too small
    // would end in an overflow status and fail the check below.
    QByteArray bytes(text.size() * 4 + 16, '\0');
    const int32_t length = ucnv_fromUChars(converter, bytes.data(), static_cast<int32_t>(bytes.size()),
                                           reinterpret_cast<const UChar*>(text.utf16()),
                                           static_cast<int32_t>(text.size()), &status);
    // The converter is closed before the status check, because a failed EXPECT does not leave the
    // function and the converter must be released either way.
    ucnv_close(converter);
    EXPECT_TRUE(U_SUCCESS(status)) << converterName << ": " << u_errorName(status);
    // The returned length is the count of bytes written, so truncating drops the zero padding left
    // in the buffer.
    bytes.truncate(length);
    return bytes;
}

// The QFile closes when it goes out of scope at return, so the bytes are on disk before the caller
// uses the path. Returning the path lets a call nest inside another.
QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file yields an empty array, which then fails the comparison instead
    // of stopping the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A few subtitle cues, long enough for the detector to judge.
QString cues(const QStringList& lines)
{
    // Cue N runs from second 2N to second 2N+1 and a half, zero-padded to two digits; the third
    // cue reads 3, then 00:00:06,000 --> 00:00:07,500, then its line.
    QString text;
    int number = 1;
    for (const QString& line : lines) {
        text += QStringLiteral("%1\n00:00:%2,000 --> 00:00:%3,500\n%4\n\n")
                    .arg(number)
                    .arg(number * 2, 2, 10, QLatin1Char('0'))
                    .arg(number * 2 + 1, 2, 10, QLatin1Char('0'))
                    .arg(line);
        ++number;
    }
    return text;
}

// Built once at static initialisation; the threshold tests write it as UTF-8 behind a byte-order
// mark.
const QString kRussian = cues({QString::fromUtf8("Привет, как у тебя дела сегодня?"),
                               QString::fromUtf8("Мы должны уйти отсюда немедленно."),
                               QString::fromUtf8("Это самый лучший день в моей жизни!"),
                               QString::fromUtf8("Я не знаю, что мне теперь делать."),
                               QString::fromUtf8("Подожди меня у входа в старый театр.")});

const QString kFrench = cues({QString::fromUtf8("Où êtes-vous allé cet été, mon cher ami ?"),
                              QString::fromUtf8("Je ne sais pas… c’était très étrange."),
                              QString::fromUtf8("Le café était déjà froid à côté du théâtre."),
                              QString::fromUtf8("Ça m’a coûté une fortune, hélas !"),
                              QString::fromUtf8("« Voilà », dit-elle en français.")});

// Text encoded by glibc's iconv, independent of the converters under test.
QByteArray iconvEncoded(const QString& text, const char* charset)
{
    // iconv_open takes the target first, so this converts from UTF-8 into charset. It returns
    // (iconv_t)-1 for a name iconv does not know.
    iconv_t descriptor = iconv_open(charset, "UTF-8");
    EXPECT_NE(descriptor, reinterpret_cast<iconv_t>(-1)) << charset;
    if (descriptor == reinterpret_cast<iconv_t>(-1))
        return {};
    QByteArray input = text.toUtf8();
    // Every character takes at least one UTF-8 byte and at most four bytes in any target used
    // here, so four times the input plus 16 is enough.
    QByteArray output(input.size() * 4 + 16, '\0');
    char* in = input.data();
    size_t inLeft = size_t(input.size());
    char* out = output.data();
    size_t outLeft = size_t(output.size());
    // Success needs the main call to work and consume all input, then a flush call with null
    // input, which writes any closing shift sequence a stateful charset needs. The flush runs only
    // if the first part held.
    const bool done = iconv(descriptor, &in, &inLeft, &out, &outLeft) != size_t(-1) && inLeft == 0 &&
                      iconv(descriptor, nullptr, nullptr, &out, &outLeft) != size_t(-1);
    iconv_close(descriptor);
    EXPECT_TRUE(done) << charset;
    // outLeft is the unused tail, so a 200-byte buffer with 80 left keeps 120 bytes.
    output.truncate(output.size() - qsizetype(outLeft));
    return output;
}

// A subtitle file of a hundred two-line cues, several hundred lines, from the sample's dialogue.
QString subtitleFile(const mv::test::DialogueSample& sample, bool typographic)
{
    // With typographic set, the extra lines join the cycle, so punctuation that only a Windows
    // code page holds appears in the file.
    const QStringList lines = typographic ? sample.lines + sample.typographicLines : sample.lines;
    QString text;
    for (int cue = 0; cue < 100; ++cue) {
        const int second = cue * 3;
        text += QStringLiteral("%1\n00:%2:%3,000 --> 00:%2:%4,500\n%5\n%6\n\n")
                    .arg(cue + 1)
                    .arg(second / 60, 2, 10, QLatin1Char('0'))
                    .arg(second % 60, 2, 10, QLatin1Char('0'))
                    .arg(second % 60 + 2, 2, 10, QLatin1Char('0'))
                    .arg(lines[(2 * cue) % lines.size()], lines[(2 * cue + 1) % lines.size()]);
    }
    return text;
}

// The files users download, with the default settings: every one comes back as its text in
// UTF-8. A pair that cannot be told apart (Windows-1252 and ISO-8859-1 text without the bytes
// where they differ) may be named either way, as long as the text is right.
TEST(SubtitleCharsets, RealLanguageFilesConvertWithTheDefaultSettings)
{
    // One fixture: the dialogue language, the charset spelled as iconv names it, and whether the
    // typographic lines are included.
    struct Case
    {
        const char* language;
        const char* charset; // iconv's name
        bool typographic;    // quotes, dashes and ellipses of a Windows code page
    };
    // Typographic text is paired only with Windows pages and the Unicode forms; the ISO, KOI8-R
    // and East Asian cases use plain lines. Spanish in Windows-1252 without typography is the case
    // whose bytes may equally be named ISO-8859-1.
    const Case cases[] = {
        {"French", "WINDOWS-1252", true},
        {"French", "ISO-8859-1", false},
        {"German", "WINDOWS-1252", true},
        {"German", "ISO-8859-1", false},
        {"Spanish", "WINDOWS-1252", true},
        {"Spanish", "ISO-8859-1", false},
        {"Spanish", "WINDOWS-1252", false},
        {"Polish", "WINDOWS-1250", true},
        {"Polish", "ISO-8859-2", false},
        {"Czech", "WINDOWS-1250", true},
        {"Czech", "ISO-8859-2", false},
        {"Russian", "WINDOWS-1251", true},
        {"Russian", "KOI8-R", false},
        {"Greek", "WINDOWS-1253", true},
        {"Greek", "WINDOWS-1253", false},
        {"Turkish", "WINDOWS-1254", true},
        {"Turkish", "WINDOWS-1254", false},
        {"Hebrew", "WINDOWS-1255", true},
        {"Arabic", "WINDOWS-1256", true},
        {"Japanese", "SHIFT_JIS", false},
        {"Japanese", "EUC-JP", false},
        {"SimplifiedChinese", "GB18030", false},
        {"TraditionalChinese", "BIG5", false},
        {"Korean", "EUC-KR", false},
        {"Russian", "UTF-8", true},
        {"Greek", "UTF-8", true},
        {"French", "UTF-16LE", true},
        {"French", "UTF-16BE", true},
        {"French", "UTF-32LE", true}, // its mark begins with the one of UTF-16LE
        {"French", "UTF-32BE", true},
    };
    // Marks for the UTF-16 and UTF-32 forms are added by hand. value() returns an empty array for
    // every other charset, so prepend leaves those bytes unchanged.
    const QHash<QByteArray, QByteArray> byteOrderMarks = {
        {"UTF-16LE", QByteArray("\xFF\xFE", 2)},
        {"UTF-16BE", QByteArray("\xFE\xFF", 2)},
        {"UTF-32LE", QByteArray("\xFF\xFE\0\0", 4)},
        {"UTF-32BE", QByteArray("\0\0\xFE\xFF", 4)},
    };
    // The test measures the defaults, so it stops here if another setting is stored.
    ASSERT_EQ(MVUserDefaults::subtitleEncodingConfidenceThreshold(), 0.8f);
    ASSERT_EQ(MVUserDefaults::subtitleFallbackEncoding(), StringEncoding::kUTF8);
    QTemporaryDir source;
    QTemporaryDir output;
    // The detected name, not the case's charset, drives conversion, and only the resulting text is
    // compared, so either name of an indistinguishable pair passes.
    for (const Case& c : cases) {
        const QString label =
            QStringLiteral("%1 in %2").arg(QLatin1String(c.language), QLatin1String(c.charset));
        SCOPED_TRACE(label.toStdString());
        const QString text = subtitleFile(mv::test::dialogue(c.language), c.typographic);
        QByteArray bytes = iconvEncoded(text, c.charset);
        bytes.prepend(byteOrderMarks.value(c.charset));
        const QString path = writeFile(source.filePath(label + QStringLiteral(".srt")), bytes);
        const QString charset = MVFileUtils::encodingOfSubtitleFileAtPath(path);
        const auto converted =
            MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo({{path, charset}}, output.path());
        ASSERT_TRUE(converted.has_value());
        // One input path must give exactly one output path; the detected name is printed on
        // failure.
        ASSERT_EQ(converted->size(), 1) << charset.toStdString();
        EXPECT_EQ(QString::fromUtf8(readFile(converted->first())), text) << charset.toStdString();
    }
    // UTF-8 with a byte-order mark loses the mark and nothing else.
    const QString text = subtitleFile(mv::test::dialogue("Czech"), true);
    // Raw bytes are compared below, so the three mark bytes must be gone and every other byte
    // unchanged.
    const QString path = writeFile(source.filePath("bom.srt"), "\xEF\xBB\xBF" + text.toUtf8());
    const auto converted = MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo(
        MVFileUtils::encodingInfoOfSubtitleFilesAtPaths({path}), output.path());
    ASSERT_TRUE(converted.has_value() && converted->size() == 1);
    EXPECT_EQ(readFile(converted->first()), text.toUtf8());
}

TEST(SubtitleCharsets, ConfidenceBelowTheThresholdGivesTheFallback)
{
    struct Case
    {
        MVFileUtils::Detection detection;
        float threshold;
        quint32 fallback;
        QString expected;
    };
    // Confidence equal to the threshold keeps the detected name, so the comparison is inclusive. A
    // threshold of 0 keeps any detection. A fallback code absent from the tables gives an empty
    // name, and so does an empty detected charset, even at full confidence.
    const Case cases[] = {
        {{"windows-1251", 0.5f}, 0.8f, StringEncoding::kUTF8, "UTF-8"},
        {{"windows-1251", 0.8f}, 0.8f, StringEncoding::kUTF8, "windows-1251"},
        {{"windows-1251", 0.79f}, 0.8f, StringEncoding::kKOI8R, "KOI8-R"},
        {{"windows-1251", 0.1f}, 0.0f, StringEncoding::kUTF8, "windows-1251"},
        {{"windows-1251", 0.5f}, 0.8f, 0x7777, QString()}, // a fallback no table knows
        {{"", 1.0f}, 0.8f, StringEncoding::kUTF8, QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MVFileUtils::charsetForDetection(c.detection, c.threshold, c.fallback), c.expected)
            << c.detection.charset.toStdString() << " " << c.detection.confidence;
    }
    // Text that is sure to be in its charset has confidence 1.
    QTemporaryDir dir;
    // A byte-order mark makes detection certain, so even a threshold of 1.0 keeps UTF-8 over the
    // KOI8-R fallback.
    const QString path = writeFile(dir.filePath("a.srt"), "\xEF\xBB\xBF" + kRussian.toUtf8());
    EXPECT_EQ(MVFileUtils::detectCharset(readFile(path)).confidence, 1.0f);
    EXPECT_EQ(MVFileUtils::encodingOfSubtitleFileAtPath(path, 1.0f, StringEncoding::kKOI8R), "UTF-8");
    // A directory path gives an empty name even though threshold 0 would accept any detection.
    EXPECT_EQ(MVFileUtils::encodingOfSubtitleFileAtPath(dir.path(), 0.0f, StringEncoding::kUTF8), QString());
}

TEST(SubtitleCharsets, DetectionReadsTheThresholdAndFallbackSettings)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath("a.srt"), "\xEF\xBB\xBF" + kRussian.toUtf8());
    EXPECT_EQ(MVFileUtils::encodingOfSubtitleFileAtPath(path), "UTF-8");
    // 1.5 is above any confidence, which tops out at 1, so even the certain UTF-8 detection gives
    // way to the fallback. The threshold is written through its raw key, the fallback through its
    // setter.
    MVUserDefaults::store().setFloat("SubEncConfidenceThreshold", 1.5f);
    MVUserDefaults::setSubtitleFallbackEncoding(StringEncoding::kKOI8R);
    EXPECT_EQ(MVFileUtils::encodingOfSubtitleFileAtPath(path), "KOI8-R");
    EXPECT_EQ(MVFileUtils::encodingInfoOfSubtitleFilesAtPaths({path}).value(path), "KOI8-R");
    // Both keys are removed so later tests see the defaults again. The checks above are EXPECTs,
    // which do not leave the test, so this cleanup also runs after a failed check.
    MVUserDefaults::store().removeObjectForKey("SubEncConfidenceThreshold");
    MVUserDefaults::store().removeObjectForKey("SubtitleFallbackEncoding");
}

TEST(SubtitleCharsets, ConversionAdjustsAndRetriesEncodings)
{
    const QString korean = cues({QString::fromUtf8("똠방각하 쓔 햏"), QString::fromUtf8("안녕하세요")});
    const QString bytesText = QString::fromUtf8("Сейчас МОСКВА, ЭТО ЖЕ Я!");
    struct Case
    {
        const char* label;
        QByteArray bytes;
        QString charset;
        std::optional<QString> text; // none: the file is skipped
    };
    const Case cases[] = {
        // Capital Cyrillic letters are unassigned in ISO 8859-8, so reading fails and 1251 is tried.
        {"Cyrillic 1251 labelled ISO-8859-8", encoded(bytesText, "windows-1251"), "ISO-8859-8", bytesText},
        // Hangul that only code page 949 has, labelled EUC-KR and Mac Korean.
        {"CP949 labelled EUC-KR", encoded(korean, "windows-949"), "EUC-KR", korean},
        {"CP949 labelled Mac Korean", encoded(korean, "windows-949"), "x-mac-korean", korean},
        {"invalid UTF-8", "1\n00:00:01,000 --> 00:00:02,000\n\xFF\xFE\xFD\n", "UTF-8", std::nullopt},
        {"unknown name", "hello", "x-no-such-charset", std::nullopt},
        {"unsupported Mac encoding", "hello", "x-mac-arabic", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir source;
        QTemporaryDir output;
        // The comma in the source name becomes an underscore in the output, which is expected as
        // sub_1.srt below.
        const QString path = writeFile(source.filePath("sub,1.srt"), c.bytes);
        const auto converted =
            MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo({{path, c.charset}}, output.path());
        // A wrong or unknown charset still yields a value: the file is dropped from the list and
        // nothing is written. A missing value comes from a bad output folder, as the last test
        // shows.
        ASSERT_TRUE(converted.has_value());
        if (!c.text) {
            EXPECT_TRUE(converted->isEmpty());
            EXPECT_TRUE(QDir(output.path()).isEmpty());
            continue;
        }
        ASSERT_EQ(*converted, QStringList{output.filePath("sub_1.srt")});
        EXPECT_EQ(QString::fromUtf8(readFile(converted->first())), *c.text);
    }
}

TEST(SubtitleCharsets, ConvertedCopiesGetUniqueNamesInTheSubsFolder)
{
    QTemporaryDir source;
    const QString path = writeFile(source.filePath("a.srt"), kRussian.toUtf8());
    const QMap<QString, QString> info{{path, "UTF-8"}};
    const QString subs = MVFileManagerAdditions::subtitlesTemporaryDirectory();
    // Without an output path each conversion goes into the shared subtitles folder and picks a
    // free name, so a second copy of a.srt becomes a.0.srt instead of overwriting the first.
    EXPECT_EQ(MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo(info), QStringList{subs + "/a.srt"});
    EXPECT_EQ(MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo(info), QStringList{subs + "/a.0.srt"});
    // Clears the shared folder so a later run starts from a.srt again.
    MVFileManagerAdditions::clearSubsWorkingDir();
    // A path under a regular file cannot be a folder, so conversion returns no value at all rather
    // than an empty list.
    EXPECT_FALSE(
        MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo(info, path + "/not-a-folder").has_value());
}

} // namespace
