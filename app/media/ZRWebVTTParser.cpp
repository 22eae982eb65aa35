/*
 * Loads a WebVTT file as strict UTF-8, normalizes line ends, and splits the text into
 * blank-line-separated blocks. Every block after the first goes to ZRWebVTTCue::fromString, and
 * the cues that come back are sorted by start. Cues gather in m_cues across calls, so a second
 * parse adds to the first.
 */
#include "media/ZRWebVTTParser.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cstdio>

ZRWebVTTParser::ZRWebVTTParser(const QString& path) : m_path(path), m_filename(QFileInfo(path).fileName()) {}

std::optional<ZRWebVTTCueList> ZRWebVTTParser::parse()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("[WebVTT] Could not read %s: %s\n", qPrintable(m_path), qPrintable(file.errorString()));
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    // Invalid bytes are reported through hasError instead of passing silently.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        std::printf("[WebVTT] %s is not UTF-8 text.\n", qPrintable(m_path));
        return std::nullopt;
    }
    // "\r\n" is replaced before a lone "\r"; otherwise each "\r\n" would become two newlines and
    // split every cue into a false block.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Every U+FEFF is removed, wherever it occurs in the text.
    text.remove(QChar(0xFEFF));

    // A run of three newlines leaves a block that starts with "\n"; fromString trims it.
    const QStringList blocks = text.split(QLatin1String("\n\n"));
    // Only the first line is checked, and "WEBVTT" may appear anywhere in it.
    if (!blocks.first().section(QLatin1Char('\n'), 0, 0).contains(QLatin1String("WEBVTT"))) {
        std::printf("[WebVTT] %s does not begin with a WEBVTT line.\n", qPrintable(m_path));
        return std::nullopt;
    }
    m_header = blocks.first();
    for (qsizetype i = 1; i < blocks.size(); ++i) {
        if (auto cue = ZRWebVTTCue::fromString(blocks[i])) {
            // The list is created on the first cue, so m_cues stays nullopt when no block parses.
            if (!m_cues)
                m_cues = ZRWebVTTCueList();
            m_cues->append(cue);
        }
    }
    if (m_cues) {
        // Cues with equal starts keep their file order, and cues added by earlier parses are
        // sorted with the new ones.
        std::stable_sort(m_cues->begin(), m_cues->end(),
                         [](const auto& a, const auto& b) { return a->start() < b->start(); });
    }
    return m_cues;
}
