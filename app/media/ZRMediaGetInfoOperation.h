#pragma once

#include <QVariantMap>

#include <functional>
#include <memory>

#include "platform/Operation.h"

class ZRHLSMedia;

// The probe a sender runs when it starts to play a file: resolves a Blu-ray folder to its main
// stream file, runs ffmpeg on the media and fills it. Cancelling it (the user's Cancel, a stopped
// stream) ends ffmpeg; a cancelled probe parses nothing and calls nothing back.
class ZRMediaGetInfoOperation : public mv::Operation
{
public:
    // Called on the main thread once the media is filled, with {"status": 0}.
    using Completion = std::function<void(const QVariantMap& result)>;

    ZRMediaGetInfoOperation(std::shared_ptr<ZRHLSMedia> media, Completion whenDone);

    // A Blu-ray folder's main stream file: the largest file of the "STREAM" folder of its BDMV
    // folder; empty when the path is no Blu-ray folder or that folder holds no file.
    static QString mainStreamFileOfBluRayFolder(const QString& path);

protected:
    void main() override;

private:
    std::shared_ptr<ZRHLSMedia> m_media;
    Completion m_whenDone;
};
