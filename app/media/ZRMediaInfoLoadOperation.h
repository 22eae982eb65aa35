#pragma once

#include <functional>
#include <memory>

#include "platform/Operation.h"

class ZRHLSMedia;

// The probe of the playlist's duration preflight: runs ffmpeg on the media and fills it.
// Cancelling it ends ffmpeg; a cancelled probe parses nothing and calls nothing back.
class ZRMediaInfoLoadOperation : public mv::Operation
{
public:
    // `whenDone` runs on the main thread after the probe. It is the caller's to make it reach a
    // target that may be gone by then only through a weak reference.
    ZRMediaInfoLoadOperation(std::shared_ptr<ZRHLSMedia> media, std::function<void()> whenDone);

protected:
    void main() override;

private:
    std::shared_ptr<ZRHLSMedia> m_media;
    std::function<void()> m_whenDone;
};
