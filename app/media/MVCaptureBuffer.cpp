/*
 * Holds the capture stream as a deque of chunks addressed by absolute stream position: m_start is
 * the first byte held, and m_start plus m_size is the end. Readers register in m_readers with the
 * current generation; reset bumps the generation, so every older reader gets kEnd on its next
 * read. append compacts past the slowest live reader and caps memory by dropping whole packets
 * from the front. Reader::read waits on m_changed, copies across chunks and raises m_sent, where
 * openReader starts the next reader. All of this state is guarded by m_mutex.
 */
#include "media/MVCaptureBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::shared_ptr<MVCaptureBuffer> MVCaptureBuffer::create()
{
    // make_shared cannot reach the private constructor. A shared owner is needed for openReader's
    // shared_from_this.
    return std::shared_ptr<MVCaptureBuffer>(new MVCaptureBuffer());
}

void MVCaptureBuffer::reset()
{
    std::lock_guard lock(m_mutex);
    m_chunks.clear();
    m_start = 0;
    m_size = 0;
    m_sent = 0;
    // m_finished starts true, so append ignores bytes until the first reset opens the buffer.
    ++m_generation;
    m_finished = false;
    m_loggedSkip = false;
    m_changed.notify_all();
}

void MVCaptureBuffer::dropBeforeLocked(std::uint64_t position)
{
    // The clamp keeps m_start at or below the end, so m_size cannot go below zero.
    position = std::min(position, endLocked());
    while (!m_chunks.empty()) {
        const Chunk& front = m_chunks.front();
        // A chunk stays while any byte of it lies at or past the position. A partly dropped front
        // chunk stays, and read and contents skip its head.
        if (front.start + std::uint64_t(front.data.size()) > position)
            break;
        m_chunks.pop_front();
    }
    if (position > m_start) {
        m_size -= position - m_start;
        m_start = position;
    }
}

void MVCaptureBuffer::append(const QByteArray& data)
{
    if (data.isEmpty())
        return;
    std::lock_guard lock(m_mutex);
    if (m_finished)
        return;
    if (m_size > kCompactThreshold) {
        // Drop what every current reader has passed; with no reader, what was sent.
        std::uint64_t keepFrom = m_sent;
        for (const Reader* reader : m_readers) {
            // Stopped readers and readers of an older recording do not hold back memory.
            if (reader->m_generation == m_generation && !reader->m_stopped)
                keepFrom = std::min(keepFrom, reader->m_position);
        }
        dropBeforeLocked(keepFrom);
    }
    if (m_size + std::uint64_t(data.size()) > kMaxBufferedBytes) {
        // Nobody is reading fast enough: drop the oldest bytes, whole packets at a time.
        std::uint64_t target = endLocked() + std::uint64_t(data.size()) - kMaxBufferedBytes;
        target = (target + kPacketSize - 1) / kPacketSize * kPacketSize;
        if (!m_loggedSkip) {
            m_loggedSkip = true;
            std::printf(
                "[Capture] The receiver does not keep up with the stream: skipping the oldest bytes.\n");
            std::fflush(stdout);
        }
        dropBeforeLocked(target);
    }
    // The chunk starts at the old end, so positions stay contiguous.
    m_chunks.push_back({endLocked(), data});
    m_size += std::uint64_t(data.size());
    // Raising m_sent to m_start stops readOffset and new readers from pointing at dropped bytes.
    m_sent = std::max(m_sent, m_start);
    m_changed.notify_all();
}

void MVCaptureBuffer::finish()
{
    std::lock_guard lock(m_mutex);
    // Nothing is dropped here; readers still drain what is held before they get kEnd.
    m_finished = true;
    m_changed.notify_all();
}

std::shared_ptr<MVCaptureBuffer::Reader> MVCaptureBuffer::openReader()
{
    std::shared_ptr<Reader> reader(new Reader(shared_from_this()));
    std::lock_guard lock(m_mutex);
    reader->m_generation = m_generation;
    // A new reader starts at the furthest byte any reader has taken, so it does not replay what
    // another receiver got.
    reader->m_position = std::max(m_sent, m_start);
    m_readers.insert(reader.get());
    return reader;
}

bool MVCaptureBuffer::isFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

std::uint64_t MVCaptureBuffer::size() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

std::uint64_t MVCaptureBuffer::startOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_start;
}

std::uint64_t MVCaptureBuffer::readOffset() const
{
    std::lock_guard lock(m_mutex);
    return std::max(m_sent, m_start) - m_start;
}

QByteArray MVCaptureBuffer::contents() const
{
    std::lock_guard lock(m_mutex);
    QByteArray result;
    result.reserve(qsizetype(m_size));
    for (const Chunk& chunk : m_chunks) {
        // Only the front chunk can start before m_start, and its head is skipped.
        const std::uint64_t skip = m_start > chunk.start ? m_start - chunk.start : 0;
        result.append(chunk.data.constData() + skip, chunk.data.size() - qsizetype(skip));
    }
    return result;
}

MVCaptureBuffer::Reader::~Reader()
{
    std::lock_guard lock(m_buffer->m_mutex);
    m_buffer->m_readers.erase(this);
}

ssize_t MVCaptureBuffer::Reader::read(char* buffer, std::size_t capacity)
{
    if (capacity == 0)
        return 0;
    MVCaptureBuffer& owner = *m_buffer;
    std::unique_lock lock(owner.m_mutex);
    for (;;) {
        // Checked before the data, so a stopped or replaced reader ends even with bytes left.
        if (m_stopped || m_generation != owner.m_generation)
            return kEnd;
        if (m_position < owner.m_start)
            m_position = owner.m_start; // skipped forward past dropped bytes (a packet boundary)
        if (m_position < owner.endLocked())
            break;
        // Reached only when every held byte has been read.
        if (owner.m_finished)
            return kEnd;
        owner.m_changed.wait(lock);
    }
    // The chunk that holds m_position: the last one starting at or before it.
    auto chunk = std::upper_bound(owner.m_chunks.begin(), owner.m_chunks.end(), m_position,
                                  [](std::uint64_t position, const Chunk& c) { return position < c.start; });
    --chunk;
    std::size_t copied = 0;
    for (; chunk != owner.m_chunks.end() && copied < capacity; ++chunk) {
        const std::uint64_t offset = m_position - chunk->start;
        const std::size_t available = std::size_t(chunk->data.size()) - std::size_t(offset);
        const std::size_t count = std::min(available, capacity - copied);
        std::memcpy(buffer + copied, chunk->data.constData() + offset, count);
        copied += count;
        m_position += count;
    }
    // Keeps m_sent at the furthest position any reader has reached.
    owner.m_sent = std::max(owner.m_sent, m_position);
    return ssize_t(copied);
}

void MVCaptureBuffer::Reader::stop()
{
    std::lock_guard lock(m_buffer->m_mutex);
    // Wakes a blocked read, which then returns kEnd.
    m_stopped = true;
    m_buffer->m_changed.notify_all();
}
