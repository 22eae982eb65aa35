#pragma once

#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include "platform/Operation.h"

// Takes one still picture of a video: "screenshot.jpg" in the output folder, at most 1280x720
// with the video's aspect ratio. Cancelling it ends ffmpeg and calls nothing back.
class ZRVideoArtCreationOperation : public mv::Operation
{
public:
    // Called on the main thread with {"status": ffmpeg's exit status (-1 when it could not run),
    // "output": the full path of "screenshot.jpg"}.
    using Completion = std::function<void(const QVariantMap& result)>;

    static constexpr int kMaxWidth = 1280;
    static constexpr int kMaxHeight = 720;

    ZRVideoArtCreationOperation(const QString& inputPath, int position, const QSizeF& videoFrameSize,
                                const QString& outputDirPath, Completion whenDone);

    QString inputPath() const { return m_inputPath; }
    QString outputDirPath() const { return m_outputDirPath; }
    int position() const { return m_position; }
    QSizeF videoFrameSize() const { return m_videoFrameSize; }

    // The size with one side set to `newDimension` and the other following the aspect ratio
    // (ratio in double precision narrowed to float, times the new length, rounded half away from
    // zero).
    static QSizeF recalculateSize(const QSizeF& size, float newDimension, bool isNewDimensionWidth);

    // The picture size for ffmpeg's "-s" when the video is wider than 1280 or higher than 720
    // (width first, then height); an empty size when no limit applies.
    static QSizeF limitedSize(const QSizeF& size);

    // The arguments of a frame grab after the common ones: "-y -ss <position> -i <input>
    // -vframes 1 -q:v 2 [-s WxH] -update 1 <folder>/screenshot.jpg".
    static QStringList frameGrabArguments(const QString& inputPath, int position,
                                          const QSizeF& videoFrameSize, const QString& outputDirPath);

protected:
    void main() override;
    void willTerminateChildProcess() override;

private:
    QString m_inputPath;
    int m_position;
    QSizeF m_videoFrameSize;
    QString m_outputDirPath;
    Completion m_whenDone;
    QVariantMap m_result;
};
