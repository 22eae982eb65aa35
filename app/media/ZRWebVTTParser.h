#pragma once

#include "media/ZRSubtitleStream.h"
#include "media/ZRWebVTTCue.h"

#include <QString>

#include <optional>

// Reads a WebVTT file into its header block and its cues.
//
// The cues come out sorted by start time (stable), whatever the file's order: the segment
// writer walks them in that order and stops at the first cue past its window.
class ZRWebVTTParser
{
public:
    explicit ZRWebVTTParser(const QString& path);

    QString path() const { return m_path; }
    QString filename() const { return m_filename; } // the last component of path
    // The first block of the file ("WEBVTT" and any header lines); empty before a parse.
    QString header() const { return m_header; }
    // The cues found so far; nullopt until a parse found one. Each parse appends.
    const std::optional<ZRWebVTTCueList>& cues() const { return m_cues; }

    // Reads the file (UTF-8; "\r\n" and "\r" line ends and byte-order marks are accepted) and
    // appends its cues. Answers the cue list, or nullopt when the file cannot be read, is not
    // UTF-8 or does not begin with a "WEBVTT" line (then nothing is set), or when no cue was found.
    std::optional<ZRWebVTTCueList> parse();

private:
    QString m_path;
    QString m_filename;
    QString m_header;
    std::optional<ZRWebVTTCueList> m_cues;
};
