#pragma once

#include "net/HttpStreamSource.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

// The bytes of the continuous capture stream (MPEG-TS) on their way to the receivers that read
// it. The recorder appends; each reader has its own position and blocks until bytes come, the
// stream ends or the reader is stopped, so several receivers get the same stream.
//
// Memory: once the buffer holds more than kCompactThreshold bytes, each append first drops the
// bytes every reader has passed (with no reader: the bytes sent so far). Bytes a slow or absent
// reader has not taken are kept up to kMaxBufferedBytes; beyond that the oldest are dropped at a
// 188-byte packet boundary and a lagging reader skips forward to the oldest kept byte.
//
// Thread-safe: append and finish run on the recorder's thread, readers on the server's threads.
class MVCaptureBuffer : public std::enable_shared_from_this<MVCaptureBuffer>
{
public:
    static constexpr std::uint64_t kCompactThreshold = 20971520; // 20 MiB
    static constexpr std::uint64_t kMaxBufferedBytes = 64ull * 1024 * 1024;
    static constexpr std::uint64_t kPacketSize = 188;

    // One reader of the stream; HttpResponse::stream() takes it as the body of a reply.
    class Reader : public mv::HttpStreamSource
    {
    public:
        ~Reader() override;
        // Blocks until at least one byte is there, the stream has ended (its bytes all read),
        // a new recording replaced this one, or stop() was called. Answers the count, or kEnd.
        ssize_t read(char* buffer, std::size_t capacity) override;
        void stop() override;

    private:
        friend class MVCaptureBuffer;
        explicit Reader(std::shared_ptr<MVCaptureBuffer> buffer) : m_buffer(std::move(buffer)) {}
        std::shared_ptr<MVCaptureBuffer> m_buffer;
        std::uint64_t m_position = 0; // absolute stream position of the next byte
        std::uint64_t m_generation = 0;
        bool m_stopped = false;
    };

    static std::shared_ptr<MVCaptureBuffer> create();

    // A new recording: empties the buffer, sets the read position to 0 and ends the readers of
    // the previous recording.
    void reset();
    // Appends bytes (compacting first, see above).
    void append(const QByteArray& data);
    // The recording ended: readers get what is left, then the end.
    void finish();
    // A reader that starts at the first byte not sent yet.
    std::shared_ptr<Reader> openReader();

    bool isFinished() const;
    // The bytes held now, the absolute position of the first one, and the read position (how far
    // the furthest reader has got) relative to the first byte held.
    std::uint64_t size() const;
    std::uint64_t startOffset() const;
    std::uint64_t readOffset() const;
    // Everything held, from the first byte (tests).
    QByteArray contents() const;

private:
    MVCaptureBuffer() = default;
    void dropBeforeLocked(std::uint64_t position);
    std::uint64_t endLocked() const { return m_start + m_size; }

    struct Chunk
    {
        std::uint64_t start; // absolute position of data[0]
        QByteArray data;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Chunk> m_chunks;
    std::uint64_t m_start = 0; // absolute position of the first byte held
    std::uint64_t m_size = 0;
    std::uint64_t m_sent = 0; // absolute position: the furthest any reader has got
    std::uint64_t m_generation = 0;
    bool m_finished = true;
    bool m_loggedSkip = false;
    std::set<Reader*> m_readers;
};
