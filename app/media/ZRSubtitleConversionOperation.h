#pragma once

#include "platform/Operation.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <mutex>

// Turns one external subtitle file into the format a sender asks for ("vtt" unless told
// otherwise; an ASS file may stay ASS), with ffmpeg, which picks the output format by the
// extension, or by moving the file when it already has that format. It can also write the
// user's subtitle position into every WebVTT cue.
//
// The operation consumes its input only when the input is a working copy inside the
// application's own folders; a file anywhere else (the user's own) is first copied into the
// "Subs" working folder and is never removed or moved. The output lies beside the file worked on.
//
// The result {"status": 0 for success, else ffmpeg's exit status (1 for a failed move), "input":
// the input path as given, "output": the output path} reaches the handler on the main thread.
// A cancelled operation sends nothing and removes the files it made.
class ZRSubtitleConversionOperation : public mv::Operation
{
public:
    using Handler = std::function<void(const QVariantMap& result)>;

    ZRSubtitleConversionOperation(const QString& inputPath, Handler whenDone);

    QString inputPath() const;
    // Set these before the operation is queued.
    QString outputFormat() const; // empty means "vtt"
    void setOutputFormat(const QString& format);
    bool shouldRename() const; // name the output by a new UUID instead of the input's name
    void setShouldRename(bool rename);
    bool allowsASS() const; // an ".ass" input stays ASS
    void setAllowsASS(bool allows);
    bool shouldSetVTTLinePosition() const; // write the SubtitlePosition setting into the WebVTT cues
    void setShouldSetVTTLinePosition(bool set);

    // Whether a path is a working file of the application (inside its data or caches folder),
    // which the operation may consume.
    static bool isWorkingFile(const QString& path);

protected:
    void main() override;

private:
    void send(int status, const QString& output);

    mutable std::mutex m_mutex;
    const QString m_inputPath;
    Handler m_whenDone;
    QString m_outputFormat;
    bool m_shouldRename = false;
    bool m_allowsASS = false;
    bool m_shouldSetVTTLinePosition = false;
};
