/*
 * Tests the buffer that holds a captured stream for readers opened on it. Writers append and call
 * finish; each reader's read blocks until bytes arrive and returns kEnd once the stream ends, the
 * buffer is reset or the reader is stopped. An append drops bytes already read once more than 20
 * MiB are held, and a buffer of any size keeps at most kMaxBufferedBytes, so a reader that falls
 * behind skips forward.
 */
#include "media/MVCaptureBuffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

QByteArray bytes(std::uint64_t count, char fill)
{
    return QByteArray(qsizetype(count), fill);
}

// Reads exactly `count` bytes (the buffer must hold them).
QByteArray take(MVCaptureBuffer::Reader& reader, std::uint64_t count)
{
    QByteArray result;
    std::vector<char> block(256 * 1024);
    while (std::uint64_t(result.size()) < count) {
        const ssize_t n =
            reader.read(block.data(), std::min<std::size_t>(block.size(), count - result.size()));
        if (n <= 0)
            break;
        result.append(block.data(), n);
    }
    return result;
}

// Compaction happens on the next append: with 21 MiB held and 15 MiB read, the 15 MiB go, 6 MiB
// plus "new" remain and the read offset falls from 15 MiB to 0; at exactly 20 MiB nothing is
// dropped.
TEST(MVCaptureBufferTest, CompactsOnlyPastTwentyMiBAndOnlyWhatWasSent)
{
    struct Case
    {
        std::uint64_t held;
        std::uint64_t sent;
        std::uint64_t expectedSizeBeforeNewBytes;
    } cases[] = {
        {21 * MiB, 15 * MiB, 6 * MiB},  // sent bytes go, the unsent 6 MiB stay
        {20 * MiB, 15 * MiB, 20 * MiB}, // exactly 20 MiB: untouched
        {21 * MiB, 0, 21 * MiB},        // nothing sent: nothing dropped
    };
    for (const Case& c : cases) {
        auto buffer = MVCaptureBuffer::create();
        buffer->reset();
        buffer->append(bytes(c.sent, 'a'));
        buffer->append(bytes(c.held - c.sent, 'b'));
        {
            // The reader is released before the next append, yet readOffset still reports what it
            // read.
            auto reader = buffer->openReader();
            ASSERT_EQ(take(*reader, c.sent), bytes(c.sent, 'a'));
        }
        EXPECT_EQ(buffer->readOffset(), c.sent);
        buffer->append(QByteArrayLiteral("new"));
        EXPECT_EQ(buffer->size(), c.expectedSizeBeforeNewBytes + 3) << c.held << " " << c.sent;
        // The offset moves back by the bytes dropped: c.held minus c.expectedSizeBeforeNewBytes.
        EXPECT_EQ(buffer->readOffset(), c.sent - (c.held - c.expectedSizeBeforeNewBytes));
        const QByteArray all = buffer->contents();
        EXPECT_TRUE(all.endsWith(bytes(c.held - c.sent, 'b') + "new"));
    }
}

// A reset discards the content and both offsets, ends readers opened before it, and later readers
// see only new bytes.
TEST(MVCaptureBufferTest, StartEmptiesTheBufferAndEndsEarlierReaders)
{
    auto buffer = MVCaptureBuffer::create();
    buffer->reset();
    buffer->append(bytes(1000, 'x'));
    auto old = buffer->openReader();
    buffer->reset();
    EXPECT_EQ(buffer->size(), 0u);
    EXPECT_EQ(buffer->readOffset(), 0u);
    char c;
    EXPECT_EQ(old->read(&c, 1), mv::HttpStreamSource::kEnd);
    auto fresh = buffer->openReader();
    buffer->append(QByteArrayLiteral("y"));
    EXPECT_EQ(fresh->read(&c, 1), 1);
    EXPECT_EQ(c, 'y');
}

TEST(MVCaptureBufferTest, TwoReadersGetTheSameStreamAndAreReleasedAtTheEnd)
{
    auto buffer = MVCaptureBuffer::create();
    buffer->reset();
    // Both readers exist before the first append, so each must receive the stream from its first
    // byte.
    auto first = buffer->openReader();
    auto second = buffer->openReader();
    QByteArray expected;
    std::vector<QByteArray> received(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        auto reader = i == 0 ? first : second;
        // The reader's shared pointer is copied into the thread, which reads until read returns
        // zero or less.
        threads.emplace_back([reader, &received, i] {
            char block[1000];
            for (;;) {
                const ssize_t n = reader->read(block, sizeof block);
                if (n <= 0)
                    break;
                received[i].append(block, n);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // The number repeated 37 times, so neighbouring chunks differ and a lost or doubled chunk
        // shows.
        const QByteArray chunk = QByteArray::number(i).repeated(37);
        expected += chunk;
        buffer->append(chunk);
    }
    buffer->finish(); // the stream ends: both readers drain and return
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(received[0], expected);
    EXPECT_EQ(received[1], expected);
}

// A read on an empty buffer blocks; stop from another thread must end it with kEnd.
TEST(MVCaptureBufferTest, StopWakesABlockedReader)
{
    auto buffer = MVCaptureBuffer::create();
    buffer->reset();
    auto reader = buffer->openReader();
    ssize_t result = 1;
    std::thread thread([&] {
        char c;
        result = reader->read(&c, 1);
    });
    reader->stop();
    thread.join();
    EXPECT_EQ(result, mv::HttpStreamSource::kEnd);
}

// Appending 10 MiB past the cap with no reader reading keeps the size within kMaxBufferedBytes,
// and what is dropped leaves the start on a kPacketSize boundary.
TEST(MVCaptureBufferTest, AnAbsentReaderCannotGrowTheBufferWithoutBound)
{
    auto buffer = MVCaptureBuffer::create();
    buffer->reset();
    auto lagging = buffer->openReader();
    // 1000 packets of 188 bytes per append.
    const QByteArray packetRun = bytes(188 * 1000, 'p');
    for (std::uint64_t total = 0; total < MVCaptureBuffer::kMaxBufferedBytes + 10 * MiB;
         total += packetRun.size())
        buffer->append(packetRun);
    EXPECT_LE(buffer->size(), MVCaptureBuffer::kMaxBufferedBytes);
    EXPECT_EQ(buffer->startOffset() % MVCaptureBuffer::kPacketSize, 0u);
    // The lagging reader skips forward to the oldest byte kept.
    char block[188];
    ASSERT_EQ(lagging->read(block, sizeof block), 188);
    // The offset counts from the oldest byte kept, so one packet read gives 188.
    EXPECT_EQ(buffer->readOffset(), 188u);
}

} // namespace
