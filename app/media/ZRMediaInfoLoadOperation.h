#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/Operation.h"

class ZRHLSMedia;

// The probe of the playlist's duration preflight: runs ffmpeg on the media and fills it.
// Cancelling it ends ffmpeg; a cancelled probe parses nothing and calls nothing back.
class ZRMediaInfoLoadOperation : public mv::Operation
{
public:
    using StartHandler = std::function<void(std::chrono::steady_clock::time_point startedAt)>;

    // `whenDone` runs on the main thread after the probe. `whenStarted`, when given, runs on the
    // main thread too, before `whenDone`, with the moment ffmpeg started (on the worker thread):
    // the wait in the queue and for the main thread is not the probe's. It is the caller's to make
    // both reach a target that may be gone by then only through a weak reference.
    ZRMediaInfoLoadOperation(std::shared_ptr<ZRHLSMedia> media, std::function<void()> whenDone,
                             StartHandler whenStarted = {});

protected:
    void main() override;

private:
    std::shared_ptr<ZRHLSMedia> m_media;
    std::function<void()> m_whenDone;
    StartHandler m_whenStarted;
};
