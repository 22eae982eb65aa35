// The reader of the mirroring latency benchmark: takes decoded frames (raw 8-bit grey pictures of
// a fixed size, one after the other, as a receiver's video sink writes them) from a file or a
// named pipe, reads the clock pattern back from each and takes the time it arrived. The latency of
// a frame is its arrival time minus the time drawn in it (both CLOCK_MONOTONIC).
//
// The run lasts --seconds from the first frame. The first --settle seconds are reported apart
// (the receiver starts up); of the rest it reports the median, 90th percentile and maximum latency
// and the frames lost: the 30-fps frames that the span of times read calls for and that did not
// arrive with a pattern of their own (frames whose pattern does not decode are counted as lost,
// never guessed; a frame that repeats the time of the one before is a lost one too).
// After the summary it goes on reading, and throwing away, until the writer ends, so that the
// writer never meets a closed pipe.
//
//   bench_latencyreader --input PATH --width W --height H [--seconds S] [--settle S] [--fps F]
//                       [--first-frame-timeout S] [--dump FILE]
// --dump writes one line per frame: arrival (ms from the first) and latency (ms; -1: undecodable).
// Prints one line "result ..." (key=value pairs), or "result none reason=..." when no frame came.
#include "LatencyPattern.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>

namespace {

struct Frame
{
    uint64_t arrival = 0;
    bool decoded = false;
    uint64_t drawn = 0; // the time read back, on the arrival's 64-bit scale
};

// The blocks of a frame: the mean of the middle half of each block against mid-grey.
uint64_t sampleBlocks(const std::vector<unsigned char>& pixels, int width, int height)
{
    uint64_t blocks = 0;
    for (int i = 0; i < latency::kBits; ++i) {
        const int column = i % latency::kColumns;
        const int row = i / latency::kColumns;
        const int x0 = column * width / latency::kColumns;
        const int x1 = (column + 1) * width / latency::kColumns;
        const int y0 = row * height / latency::kRows;
        const int y1 = (row + 1) * height / latency::kRows;
        const int mx = (x1 - x0) / 4;
        const int my = (y1 - y0) / 4;
        long sum = 0;
        long count = 0;
        for (int y = y0 + my; y < y1 - my; ++y)
            for (int x = x0 + mx; x < x1 - mx; ++x, ++count)
                sum += pixels[size_t(y) * size_t(width) + size_t(x)];
        if (count > 0 && sum / count >= 128)
            blocks |= uint64_t(1) << i;
    }
    return blocks;
}

bool readFully(int fd, unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(std::ceil(share * double(values.size()))) - 1);
    return values[share <= 0 ? 0 : at];
}

struct Part
{
    long frames = 0;      // arrived
    long undecodable = 0; // arrived without a pattern that decodes
    long expected = 0;    // frames the span of drawn times calls for
    long lost = 0;        // expected, and not arrived with a pattern of their own
    long repeated = 0;    // decoded with the time of the decoded frame before (counted in lost)
    std::vector<double> latencies;
};

// Frames [begin, end) of `frames`; `anchor` is the drawn time of the last decoded frame before
// them (0: none, the part's first decoded frame is its own start).
Part summarize(const std::vector<Frame>& frames, size_t begin, size_t end, uint64_t anchor, double fps)
{
    Part part;
    uint64_t first = anchor;
    uint64_t last = 0;
    uint64_t previous = anchor;
    long distinct = 0;
    for (size_t i = begin; i < end; ++i) {
        const Frame& frame = frames[i];
        ++part.frames;
        if (!frame.decoded) {
            ++part.undecodable;
            continue;
        }
        part.latencies.push_back(double(frame.arrival) - double(frame.drawn));
        if (first == 0)
            first = frame.drawn;
        if (frame.drawn != previous)
            ++distinct;
        else
            ++part.repeated;
        previous = frame.drawn;
        last = std::max(last, frame.drawn);
    }
    if (last > 0 && first > 0) {
        // Frames of the span; a part with no anchor also has its first frame.
        part.expected = std::lround(double(last - first) * fps / 1000.0) + (anchor == 0 ? 1 : 0);
        part.lost = std::max(0L, part.expected - distinct);
    } else {
        part.lost = part.undecodable;
    }
    return part;
}

} // namespace

int main(int argc, char** argv)
{
    std::string input;
    int width = 0;
    int height = 0;
    double seconds = 60;
    double settle = 3;
    double fps = 30;
    double firstFrameTimeout = 120;
    std::string dump;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--input")
            input = value;
        else if (name == "--width")
            width = std::atoi(value);
        else if (name == "--height")
            height = std::atoi(value);
        else if (name == "--seconds")
            seconds = std::atof(value);
        else if (name == "--settle")
            settle = std::atof(value);
        else if (name == "--fps")
            fps = std::atof(value);
        else if (name == "--dump")
            dump = value;
        else if (name == "--first-frame-timeout")
            firstFrameTimeout = std::atof(value);
    }
    if (input.empty() || width < latency::kColumns * 4 || height < latency::kRows * 4 || fps <= 0) {
        std::fprintf(stderr, "usage: %s --input PATH --width W --height H [--seconds S] [--settle S]\n",
                     argv[0]);
        return 2;
    }
    const int fd = ::open(input.c_str(), O_RDONLY);
    if (fd < 0) {
        std::printf("result none reason=cannot-open\n");
        return 1;
    }
    const size_t frameSize = size_t(width) * size_t(height);
    std::vector<unsigned char> pixels(frameSize);
    std::vector<Frame> frames;
    frames.reserve(size_t(seconds * fps * 2) + 16);

    // The first frame may take a while (the receiver starts, buffers).
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, int(firstFrameTimeout * 1000)) <= 0) {
        std::printf("result none reason=no-frame\n");
        return 1;
    }
    uint64_t start = 0;
    bool ended = false;
    while (true) {
        if (!readFully(fd, pixels.data(), frameSize)) {
            ended = true;
            break;
        }
        Frame frame;
        frame.arrival = latency::monotonicMilliseconds();
        if (start == 0)
            start = frame.arrival;
        if (const auto drawn = latency::decode(sampleBlocks(pixels, width, height))) {
            // The drawn time's low 32 bits, placed on the arrival's scale; a time from the future or
            // from more than two minutes ago is no reading.
            const uint32_t age = uint32_t(frame.arrival) - *drawn;
            if (age < 120000u) {
                frame.decoded = true;
                frame.drawn = frame.arrival - age;
            }
        }
        frames.push_back(frame);
        if (double(frame.arrival - start) >= seconds * 1000)
            break;
    }

    // The settling part, and the rest anchored at its last decoded frame.
    size_t split = 0;
    while (split < frames.size() && double(frames[split].arrival - start) < settle * 1000)
        ++split;
    uint64_t anchor = 0;
    for (size_t i = split; i-- > 0;) {
        if (frames[i].decoded) {
            anchor = frames[i].drawn;
            break;
        }
    }
    const Part early = summarize(frames, 0, split, 0, fps);
    const Part rest = summarize(frames, split, frames.size(), anchor, fps);
    const double span = frames.empty() ? 0 : double(frames.back().arrival - start) / 1000.0;
    std::printf(
        "result span=%.1f ended=%d first_latency=%.0f"
        " settle_frames=%ld settle_undecodable=%ld settle_lost=%ld settle_expected=%ld"
        " frames=%ld undecodable=%ld repeated=%ld lost=%ld expected=%ld median=%.0f p90=%.0f max=%.0f\n",
        span, ended ? 1 : 0, early.latencies.empty() ? -1.0 : early.latencies.front(), early.frames,
        early.undecodable, early.lost, early.expected, rest.frames, rest.undecodable, rest.repeated,
        rest.lost, rest.expected, percentile(rest.latencies, 0.5), percentile(rest.latencies, 0.9),
        percentile(rest.latencies, 1.0));
    std::fflush(stdout);
    if (FILE* out = dump.empty() ? nullptr : std::fopen(dump.c_str(), "w")) {
        for (const Frame& frame : frames)
            std::fprintf(out, "%llu %lld\n", (unsigned long long)(frame.arrival - start),
                         frame.decoded ? (long long)(frame.arrival - frame.drawn) : -1LL);
        std::fclose(out);
    }
    while (!ended && readFully(fd, pixels.data(), frameSize)) {
    }
    ::close(fd);
    return 0;
}
