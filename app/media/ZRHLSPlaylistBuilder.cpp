/*
 * Builds the HLS texts for a media file on request, reading only the media's locked accessors and
 * keeping no state between calls. masterPlaylist walks the text subtitle streams that have cues
 * and turns each into an EXT-X-MEDIA entry. Each entry's DEFAULT, AUTOSELECT and FORCED flags
 * follow the media's subtitle choice and the receiver's `samsung` and `appleTv` flags. It then
 * picks one of three variant lines by which groups were filled. mediaPlaylist and subtitlePlaylist
 * share vodPlaylist, which lists segments from startingSegmentNumber and shortens the last one.
 * subtitleSegment cuts a 5-second window out of the stream's cues.
 */
#include "media/ZRHLSPlaylistBuilder.h"

#include "media/ZRHLSMedia.h"
#include "media/ZRWebVTTCue.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

// A language code paired with the NAME shown for it, both static UTF-8 literals read with
// QString::fromUtf8.
struct Language
{
    const char* code;
    const char* name;
};

// The languages an Apple TV may look for, each with its own name.
const Language kAppleTvLanguages[] = {
    {"en", "English"},    {"fr", "français"},     {"de", "Deutsch"},    {"ja", "日本語"},
    {"nl", "Nederlands"}, {"it", "italiano"},     {"es", "español"},    {"da", "dansk"},
    {"fi", "suomi"},      {"nb", "norsk bokmål"}, {"sv", "svenska"},    {"ko", "한국어"},
    {"zh", "中文"},       {"ru", "русский"},      {"pl", "polski"},     {"pt", "português"},
    {"id", "Indonesia"},  {"tr", "Türkçe"},       {"hu", "magyar"},     {"el", "Ελληνικά"},
    {"ca", "català"},     {"hi", "हिन्दी"},        {"th", "ไทย"},        {"ms", "Bahasa Melayu"},
    {"cs", "čeština"},    {"sk", "slovenčina"},   {"vi", "Tiếng Việt"}, {"ro", "română"},
    {"uk", "українська"}, {"hr", "hrvatski"},     {"zh-Hant", "中文"},  {"zh-Hans", "中文"},
    {"en-GB", "English"}, {"pt-PT", "português"},
};

// The two grouped variants start with a line break because they follow the last joined entry,
// which has none. The ungrouped one follows "#EXTM3U\n" directly.
const char kVariantWithGroups[] =
    "\n#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,CODECS=\"%1\","
    "AUDIO=\"audio\",SUBTITLES=\"subs\"\n";
const char kVariantWithSubtitles[] =
    "\n#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,CODECS=\"%1\",SUBTITLES=\"subs\"\n";
const char kVariantWithoutGroups[] =
    "#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,CODECS=\"%1\"\n";
const char kVariantPath[] = "/stream/0.m3u8";

// In the subtitle formats %1 is the rendition's URI, %2 its LANGUAGE label and %3 its NAME;
// kSubtitleUndefined takes only the URI.
const char kSubtitleAutoSelect[] = "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"%1\",GROUP-ID=\"subs\","
                                   "LANGUAGE=\"%2\",NAME=\"%3\",AUTOSELECT=YES";
const char kSubtitleOff[] = "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"%1\",GROUP-ID=\"subs\","
                            "LANGUAGE=\"%2\",NAME=\"%3\",DEFAULT=NO,AUTOSELECT=NO";
const char kSubtitleChosen[] = "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"%1\",GROUP-ID=\"subs\","
                               "LANGUAGE=\"%2\",NAME=\"%3\",DEFAULT=YES,AUTOSELECT=YES";
const char kSubtitleOther[] =
    "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"%1\",GROUP-ID=\"subs\",LANGUAGE=\"%2\",NAME=\"%3\"";
const char kSubtitleForced[] = "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"%1\",GROUP-ID=\"subs\","
                               "LANGUAGE=\"%2\",NAME=\"%3\",AUTOSELECT=YES,FORCED=YES";
const char kSubtitleUndefined[] = "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"%1\",GROUP-ID=\"subs\","
                                  "NAME=\"Undefined\",DEFAULT=YES,AUTOSELECT=YES";
const char kAudioLanguage[] =
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"%1\",NAME=\"%2\",DEFAULT=YES,AUTOSELECT=YES";
const char kAudioUndefined[] =
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Undefined\",DEFAULT=YES,AUTOSELECT=YES";

// %1 is the target duration, the segment length truncated to whole seconds.
const char kPlaylistHead[] =
    "#EXTM3U\n#EXT-X-TARGETDURATION:%1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
// Entries are joined without a final line end, so the end tag brings its own.
const char kPlaylistEnd[] = "\n#EXT-X-ENDLIST";
const char kWebVTTHead[] = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000";

// The URI of a subtitle rendition's playlist, below the URI base.
QString subtitleUri(const QString& uriBase, int subindex)
{
    // For example, base "/abc" and subindex 3 give "/abc/subtitles/3.m3u8".
    return uriBase + QStringLiteral("/subtitles/%1.m3u8").arg(subindex);
}

QString subtitleEntry(const char* format, const QString& uri, const QString& label, const QString& name)
{
    // The three-argument arg() fills %1 to %3 in one pass, so a '%' inside a label or name is not
    // taken for a placeholder.
    return QString::fromUtf8(format).arg(uri, label, name);
}

// The VOD playlist over `total` seconds whose entries point at the URI base followed by uriFormat (%1
// the stream, %2 the segment).
QString vodPlaylist(double total, float length, int startingSegment, int stream, const QString& uriBase,
                    const char* uriFormat)
{
    // Example: total 12.5 s, length 5 gives 3 segments; the last gets ceil(5 - (15 - 12.5)) = 3
    // seconds, the others 5. At total 10 the rest is 0 and the last stays 5.
    const int count = ZRHLSPlaylistBuilder::segmentCount(total, length);
    QStringList entries;
    // A negative start is clamped to 0; a start at or beyond the count leaves the playlist with no
    // entries.
    for (int k = std::max(0, startingSegment); k < count; ++k) {
        int seconds = int(length);
        if (k == count - 1) {
            const double rest = double(count) * double(length) - total;
            if (rest != 0)
                seconds = int(std::ceil(double(length) - rest));
        }
        // Each entry is "#EXTINF:<seconds>" and, on the next line, the URI, e.g.
        // "/abc/stream/0/4.ts".
        entries << QStringLiteral("#EXTINF:%1\n").arg(seconds) + uriBase +
                       QString::fromUtf8(uriFormat).arg(stream).arg(k);
    }
    return QString::fromUtf8(kPlaylistHead).arg(int(length)) + entries.join(QLatin1Char('\n')) +
           QString::fromUtf8(kPlaylistEnd);
}

// Only text streams have playlists; an unknown or image-based subindex answers null, which the
// callers turn into an empty text or -1.
std::shared_ptr<ZRSubtitleStream> textSubtitleStream(const ZRHLSMedia& media, int subindex)
{
    auto stream = media.subtitleStreamWithID(subindex);
    return stream && !stream->isImageBased() ? stream : nullptr;
}

// The longer of the media and the list's last cue, e.g. duration 100 and a last cue ending at
// 103.2 give 103.2, so 21 segments of 5 seconds.
double subtitleEndTime(const ZRHLSMedia& media, const ZRSubtitleStream& stream)
{
    double end = media.duration();
    const ZRWebVTTCueList cues = stream.cues();
    if (!cues.isEmpty())
        end = std::max(end, double(cues.last()->end()));
    return end;
}

} // namespace

// Double quotes would end the quoted attribute early, and control characters, U+2028 and U+2029
// would break the entry's single line; e.g. `Say "hi"` plus a line feed becomes `Say 'hi'`.
QString ZRHLSPlaylistBuilder::sanitizedAttribute(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('"'))
            result.append(QLatin1Char('\''));
        else if (c.category() != QChar::Other_Control && c != QChar::LineSeparator &&
                 c != QChar::ParagraphSeparator)
            result.append(c);
    }
    return result;
}

// Example: 12.5 s in 5 s segments gives ceil(2.5) = 3; a zero duration or length gives 0.
int ZRHLSPlaylistBuilder::segmentCount(double duration, float segmentLength)
{
    if (segmentLength <= 0 || duration <= 0)
        return 0;
    return int(std::ceil(duration / double(segmentLength)));
}

QString ZRHLSPlaylistBuilder::masterPlaylist(const ZRHLSMedia& media, const ZRHLSReceiverTraits& receiver,
                                             const QString& codecs, const QString& uriBase)
{
    // An explicit choice of an image-based stream means the subtitles go into the picture, so
    // every text entry below is offered switched off. An unknown ID counts as not burnt in.
    const int chosen = media.currentSubtitleID();
    bool burntIn = false;
    if (chosen != ZRSubtitleIDSelectedByDevice && chosen != ZRSubtitleIDDisabled) {
        const auto stream = media.subtitleStreamWithID(chosen);
        burntIn = stream && stream->isImageBased();
    }

    QStringList subtitleEntries;
    QStringList audioEntries;
    QSet<QString> usedLabels;
    for (const auto& stream : media.streamsOfType<ZRSubtitleStream>()) {
        // Streams without cues are left out, as their segments would hold nothing but empty cues.
        if (stream->isImageBased() || stream->cues().isEmpty())
            continue;
        const QString lang = stream->lang();
        // Labels stay unique: two "en" streams become "en" and "en-2", and streams without a
        // language become "und", "und-2".
        const QString base = lang.isEmpty() ? QStringLiteral("und") : lang;
        QString label = base;
        for (int n = 2; usedLabels.contains(label); ++n)
            label = QStringLiteral("%1-%2").arg(base).arg(n);
        usedLabels.insert(label);
        const QString title = stream->metaValue(QStringLiteral("title"));
        const QString safeLabel = sanitizedAttribute(label);
        const QString safeName = sanitizedAttribute(title.isEmpty() ? label : title);
        const int s = stream->subindex();
        const QString uri = subtitleUri(uriBase, s);

        // With `samsung`, the first entry that is off, auto-selected or chosen ends the loop
        // (408). Other streams are not written, so at most one entry results.
        bool decisive = true; // an entry that ends a Samsung TV's list
        if (chosen == ZRSubtitleIDDisabled || burntIn) {
            subtitleEntries << subtitleEntry(kSubtitleOff, uri, safeLabel, safeName);
        } else if (chosen == ZRSubtitleIDSelectedByDevice) {
            subtitleEntries << subtitleEntry(kSubtitleAutoSelect, uri, safeLabel, safeName);
        } else if (chosen != s) {
            decisive = false;
            if (!receiver.samsung && !receiver.appleTv)
                subtitleEntries << subtitleEntry(kSubtitleOther, uri, safeLabel, safeName);
        } else if (receiver.appleTv) {
            for (const Language& language : kAppleTvLanguages)
                audioEntries << QString::fromUtf8(kAudioLanguage)
                                    .arg(QString::fromUtf8(language.code), QString::fromUtf8(language.name));
            audioEntries << QString::fromUtf8(kAudioUndefined);
            for (const Language& language : kAppleTvLanguages)
                subtitleEntries << subtitleEntry(kSubtitleForced, uri, QString::fromUtf8(language.code),
                                                 QString::fromUtf8(language.name));
            subtitleEntries << QString::fromUtf8(kSubtitleUndefined).arg(uri);
        } else {
            subtitleEntries << subtitleEntry(kSubtitleChosen, uri, safeLabel, safeName);
        }
        if (receiver.samsung && decisive)
            break;
    }

    QString text = QStringLiteral("#EXTM3U\n");
    // Audio entries exist only in the `appleTv` case, so only that case names both groups in the
    // variant.
    if (!subtitleEntries.isEmpty() && !audioEntries.isEmpty()) {
        text += audioEntries.join(QLatin1Char('\n')) + QLatin1Char('\n') +
                subtitleEntries.join(QLatin1Char('\n')) + QString::fromUtf8(kVariantWithGroups).arg(codecs);
    } else if (!subtitleEntries.isEmpty()) {
        text +=
            subtitleEntries.join(QLatin1Char('\n')) + QString::fromUtf8(kVariantWithSubtitles).arg(codecs);
    } else {
        text += QString::fromUtf8(kVariantWithoutGroups).arg(codecs);
    }
    // The text ends with the variant's URI, e.g. "/abc/stream/0.m3u8", and no line end.
    return text + uriBase + QString::fromUtf8(kVariantPath);
}

QString ZRHLSPlaylistBuilder::mediaPlaylist(const ZRHLSMedia& media, int number, float segmentLength,
                                            const QString& uriBase)
{
    // `number` fills %1 of the segment URI, the segment index %2.
    return vodPlaylist(media.duration(), segmentLength, media.startingSegmentNumber(), number, uriBase,
                       "/stream/%1/%2.ts");
}

QString ZRHLSPlaylistBuilder::subtitlePlaylist(const ZRHLSMedia& media, int subindex, float segmentLength,
                                               const QString& uriBase)
{
    const auto stream = textSubtitleStream(media, subindex);
    if (!stream)
        return QString();
    return vodPlaylist(subtitleEndTime(media, *stream), segmentLength, media.startingSegmentNumber(),
                       subindex, uriBase, "/subtitles/%1/%2.vtt");
}

int ZRHLSPlaylistBuilder::subtitleSegmentCount(const ZRHLSMedia& media, int subindex, float segmentLength)
{
    const auto stream = textSubtitleStream(media, subindex);
    if (!stream)
        return -1;
    return segmentCount(subtitleEndTime(media, *stream), segmentLength);
}

QString ZRHLSPlaylistBuilder::subtitleSegment(const ZRHLSMedia& media, int segment, int subindex)
{
    const auto stream = textSubtitleStream(media, subindex);
    if (!stream)
        return QString();
    // Segment 3 covers 15 to 20 s. A cue that merely touches the window, ending at 15 or starting
    // at 20, is included, so it can appear in two segments.
    const float windowStart = float(segment) * kSubtitleSegmentLength;
    const float windowEnd = windowStart + kSubtitleSegmentLength;
    QStringList texts;
    for (const auto& cue : stream->cues()) {
        if (cue->end() < windowStart)
            continue;
        // Stopping at the first cue past the window relies on the cues being in start order.
        if (cue->start() > windowEnd)
            break;
        texts << cue->toWebVTT();
    }
    // A window without cues still gets one empty cue spanning it.
    if (texts.isEmpty())
        texts << ZRWebVTTCue::emptyCueWithStartTime(windowStart, windowEnd)->toWebVTT();
    // The header, then the cues, each separated by a blank line, with a blank line at the end.
    return QString::fromUtf8(kWebVTTHead) + QStringLiteral("\n\n") + texts.join(QStringLiteral("\n\n")) +
           QStringLiteral("\n\n");
}
