// The loopback driver's running half: IO starts and stops, the ring returns output at the input, mute, the
// zero time stamps, and what the library exports.

#include "LoopbackDriverTest.h"

#include "HostClock.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

// posix_spawnp gets this environment, so the child sees the same PATH and variables as the test.
extern char** environ;

namespace {

// The ring length in frames, as the tests use it: slot 16383 is followed by slot 0, and 16385
// frames are refused. It is also the frame step of the zero time stamps.
constexpr uint32_t kPeriod = 16384;
// Stands for the time of the direction an operation should not use.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Frames of two distinct, exactly representable samples each.
std::vector<float> pattern(uint32_t frames, float base)
{
    std::vector<float> samples(2 * size_t(frames));
    for (uint32_t i = 0; i < frames; ++i) {
        // With base 1, frame 3 is 4.0 and -4.5. The values repeat every 1000 frames and stay small
        // enough that a float holds them and their sums exactly.
        samples[2 * i] = base + float(i % 1000);
        samples[2 * i + 1] = -base - float(i % 1000) - 0.5f;
    }
    return samples;
}

std::vector<float> silence(uint32_t frames)
{
    return std::vector<float>(2 * size_t(frames), 0.0f);
}

class LoopbackIOTest : public LoopbackDriverTest
{
protected:
    // WriteMix on the output stream at the output time; the input time is no frame number, so an operation
    // that read it would be refused.
    OSStatus write(double sampleTime, std::vector<float>& samples,
                   AudioObjectID stream = kObjectID_Stream_Output)
    {
        AudioServerPlugInIOCycleInfo cycle = {
            ++cycles, uint32_t(samples.size() / 2), 0, {kNaN, 0}, {sampleTime, 0}};
        // Device 2, client 1, and a frame count of half the sample count, since each frame has two
        // channels; there is no secondary buffer.
        return calls().DoIOOperation(driver, 2, stream, 1, kAudioServerPlugInIOOperationWriteMix,
                                     uint32_t(samples.size() / 2), &cycle, samples.data(), nullptr);
    }

    // ReadInput on the input stream at the input time.
    std::vector<float> read(double sampleTime, uint32_t frames, OSStatus* status = nullptr)
    {
        // Prefilled with 99 so that a read which leaves the buffer alone differs from one that
        // writes silence.
        std::vector<float> samples(2 * size_t(frames), 99.0f);
        AudioServerPlugInIOCycleInfo cycle = {++cycles, frames, 0, {sampleTime, 0}, {kNaN, 0}};
        const OSStatus result = calls().DoIOOperation(driver, 2, kObjectID_Stream_Input, 1,
                                                      kAudioServerPlugInIOOperationReadInput, frames, &cycle,
                                                      samples.data(), nullptr);
        // A caller that passes status checks a failure itself; otherwise any nonzero result fails
        // the test.
        if (status)
            *status = result;
        else
            EXPECT_EQ(result, 0);
        return samples;
    }

    void setMute(bool mute)
    {
        // The boolean control value is written as a 32-bit integer, 1 for muted.
        ASSERT_EQ(host->set(kObjectID_Mute_Output_Master, kAudioBooleanControlPropertyValue, uint32_t(mute)),
                  0);
    }

    uint64_t cycles = 0;
};

// Runs a program and answers what it wrote to its standard output.
std::string runProgram(std::vector<std::string> arguments, int& exitStatus)
{
    int pipeEnds[2];
    // On a pipe failure the output is empty and exitStatus is not written, so the caller's own
    // initial value stays.
    if (pipe(pipeEnds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child closes its copy of
    // the read end.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read sees end of file once the child exits;
    // otherwise the loop would block forever.
    close(pipeEnds[1]);
    std::string output;
    char chunk[4096];
    ssize_t got = 0;
    while (spawned == 0 && (got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, size_t(got));
    close(pipeEnds[0]);
    // -1 stays unless the child was reaped and exited normally, so a child killed by a signal also
    // reports -1.
    exitStatus = -1;
    if (spawned == 0 && waitpid(pid, &exitStatus, 0) == pid && WIFEXITED(exitStatus))
        exitStatus = WEXITSTATUS(exitStatus);
    return output;
}

} // namespace

TEST_F(LoopbackIOTest, StartAndStopCountClients)
{
    std::vector<float> samples = pattern(4, 1.0f);
    // Before any start: stopping and writing are illegal, and devices 3 and 1 are not the loopback
    // device.
    EXPECT_EQ(calls().StopIO(driver, 2, 1), kAudioHardwareIllegalOperationError) << "not running";
    EXPECT_EQ(write(0, samples), kAudioHardwareIllegalOperationError) << "no ring before the first start";
    EXPECT_EQ(calls().StartIO(driver, 3, 1), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls().StopIO(driver, 1, 1), kAudioHardwareBadObjectError);

    ASSERT_EQ(calls().StartIO(driver, 2, 1), 0);
    ASSERT_EQ(calls().StartIO(driver, 2, 2), 0);
    EXPECT_EQ(host->u32(2, kAudioDevicePropertyDeviceIsRunning), 1u);
    ASSERT_EQ(calls().StopIO(driver, 2, 2), 0);
    // Running follows a count of started clients: two starts and one stop leave it at 1.
    EXPECT_EQ(host->u32(2, kAudioDevicePropertyDeviceIsRunning), 1u) << "one client left";
    EXPECT_EQ(write(0, samples), 0) << "the ring stays while a client runs";

    ASSERT_EQ(calls().StopIO(driver, 2, 1), 0);
    EXPECT_EQ(host->u32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
    // Once the count has reached zero, another stop is refused and does not go below zero.
    EXPECT_EQ(calls().StopIO(driver, 2, 1), kAudioHardwareIllegalOperationError);
    samples = pattern(4, 1.0f);
    EXPECT_EQ(write(0, samples), kAudioHardwareIllegalOperationError) << "the ring is gone";
    EXPECT_EQ(samples, pattern(4, 1.0f)) << "and the buffer untouched";

    // A new start has a fresh, silent ring.
    ASSERT_EQ(calls().StartIO(driver, 2, 1), 0);
    EXPECT_EQ(read(0, 4), silence(4));
    ASSERT_EQ(calls().StopIO(driver, 2, 1), 0);
}

TEST_F(LoopbackIOTest, ReadReturnsWhatWasWrittenOnce)
{
    struct Case
    {
        double sampleTime;
        uint32_t frames;
    };
    // 1000.75 begins at frame 1000; 3 * 16384 + 100 with 16384 frames fills the whole ring from
    // slot 100 and wraps.
    const Case cases[] = {
        {0, 512},
        {1000.75, 1}, // a fractional time starts at its whole frame
        {16383, 2},   // slots 16383 and 0
        {3 * 16384.0 + 100, 16384},
        {1099511627776.0 + 5, 64},
    };
    ASSERT_EQ(calls().StartIO(driver, 2, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE("time " + std::to_string(c.sampleTime) + ", " + std::to_string(c.frames) + " frames");
        // One IO cycle as the host runs it.
        double zeroSampleTime = -1;
        uint64_t zeroHostTime = 0, seed = 0;
        ASSERT_EQ(calls().GetZeroTimeStamp(driver, 2, 1, &zeroSampleTime, &zeroHostTime, &seed), 0);
        // The seed stays 1 in every case, so the time line is never reported as reset.
        EXPECT_EQ(seed, 1u);
        for (uint32_t operation :
             {kAudioServerPlugInIOOperationWriteMix, kAudioServerPlugInIOOperationReadInput,
              kAudioServerPlugInIOOperationMixOutput}) {
            bool willDo = false, inPlace = false;
            ASSERT_EQ(calls().WillDoIOOperation(driver, 2, 1, operation, &willDo, &inPlace), 0);
            // WriteMix and ReadInput are done in place, and MixOutput is declined.
            EXPECT_EQ(willDo, operation != kAudioServerPlugInIOOperationMixOutput);
            EXPECT_TRUE(inPlace);
        }
        // Begin and End accept an all-zero cycle description.
        const AudioServerPlugInIOCycleInfo cycle = {};
        ASSERT_EQ(
            calls().BeginIOOperation(driver, 2, 1, kAudioServerPlugInIOOperationWriteMix, c.frames, &cycle),
            0);
        std::vector<float> samples = pattern(c.frames, 1.0f);
        ASSERT_EQ(write(c.sampleTime, samples), 0);
        // The write moves the samples into the ring and zeroes the client's buffer.
        EXPECT_EQ(samples, silence(c.frames)) << "the client's buffer is consumed";
        ASSERT_EQ(
            calls().EndIOOperation(driver, 2, 1, kAudioServerPlugInIOOperationWriteMix, c.frames, &cycle), 0);
        EXPECT_EQ(read(c.sampleTime, c.frames), pattern(c.frames, 1.0f));
        EXPECT_EQ(read(c.sampleTime, c.frames), silence(c.frames)) << "reading cleared the slots";
        // A whole period of reads with no writes is silence.
        const double after = std::floor(c.sampleTime) + c.frames;
        for (uint32_t offset = 0; offset < kPeriod; offset += 4096)
            EXPECT_EQ(read(after + offset, 4096), silence(4096));
    }

    // The slot after 16383 is slot 0.
    std::vector<float> samples = pattern(2, 5.0f);
    ASSERT_EQ(write(16383, samples), 0);
    const std::vector<float> written = pattern(2, 5.0f);
    // Frame 0 of the pattern went to slot 16383 and frame 1 to slot 0, so slot 0 holds the second
    // frame's two samples.
    EXPECT_EQ(read(0, 1), std::vector<float>(written.begin() + 2, written.end()));
    EXPECT_EQ(read(16383, 1), std::vector<float>(written.begin(), written.begin() + 2));

    // Either stream carries either operation.
    samples = pattern(8, 3.0f);
    // The output-time write on the input stream still succeeds and reaches the same ring.
    ASSERT_EQ(write(40, samples, kObjectID_Stream_Input), 0);
    EXPECT_EQ(read(40, 8), pattern(8, 3.0f));
    ASSERT_EQ(calls().StopIO(driver, 2, 1), 0);
}

TEST_F(LoopbackIOTest, WritesAddUpUntilRead)
{
    ASSERT_EQ(calls().StartIO(driver, 2, 1), 0);
    std::vector<float> first = pattern(256, 1.0f);
    std::vector<float> second = pattern(256, 10.0f);
    ASSERT_EQ(write(2000, first), 0);
    ASSERT_EQ(write(2000, second), 0);
    std::vector<float> sum = pattern(256, 1.0f);
    const std::vector<float> other = pattern(256, 10.0f);
    // Writes mix by addition: frame 0 is 1 + 10 = 11 on the left and -1.5 + -10.5 = -12 on the
    // right.
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] += other[i];
    EXPECT_EQ(read(2000, 256), sum);
    EXPECT_EQ(read(2000, 256), silence(256));
    ASSERT_EQ(calls().StopIO(driver, 2, 1), 0);
}

TEST_F(LoopbackIOTest, MuteSilencesBothDirections)
{
    ASSERT_EQ(calls().StartIO(driver, 2, 1), 0);

    // Muted input is silent and still clears what it passes over.
    std::vector<float> samples = pattern(128, 1.0f);
    ASSERT_EQ(write(500, samples), 0);
    setMute(true);
    // The muted read still clears the slots, so unmuting does not bring the old samples back.
    EXPECT_EQ(read(500, 128), silence(128));
    setMute(false);
    EXPECT_EQ(read(500, 128), silence(128));

    // Muted output leaves the ring alone and the client's buffer silent.
    samples = pattern(128, 2.0f);
    ASSERT_EQ(write(700, samples), 0);
    setMute(true);
    samples = pattern(128, 50.0f);
    // A muted write still returns 0 and zeroes the client's buffer, but the ring keeps the base-2
    // pattern written before.
    ASSERT_EQ(write(700, samples), 0);
    EXPECT_EQ(samples, silence(128));
    setMute(false);
    EXPECT_EQ(read(700, 128), pattern(128, 2.0f));
    ASSERT_EQ(calls().StopIO(driver, 2, 1), 0);
}

TEST_F(LoopbackIOTest, RefusesIOItCannotDo)
{
    ASSERT_EQ(calls().StartIO(driver, 2, 1), 0);
    struct Case
    {
        const char* name;
        AudioObjectID device;
        AudioObjectID stream;
        uint32_t operation;
        double sampleTime;
        uint32_t frames;
        bool withCycle;
        OSStatus status;
    };
    const uint32_t writeMix = kAudioServerPlugInIOOperationWriteMix;
    const uint32_t readInput = kAudioServerPlugInIOOperationReadInput;
    // 1.9e19 is past 2^64, about 1.8447e19, so no 64-bit frame number exists; 16385 is one frame
    // more than the ring.
    const Case cases[] = {
        {"another device", 3, 4, writeMix, 0, 16, true, kAudioHardwareBadObjectError},
        {"the device as stream", 2, 2, writeMix, 0, 16, true, kAudioHardwareBadObjectError},
        {"the mute control as stream", 2, 5, readInput, 0, 16, true, kAudioHardwareBadObjectError},
        {"a negative time", 2, 4, writeMix, -1, 16, true, kAudioHardwareIllegalOperationError},
        {"a negative read time", 2, 3, readInput, -0.5, 16, true, kAudioHardwareIllegalOperationError},
        {"no time", 2, 4, writeMix, kNaN, 16, true, kAudioHardwareIllegalOperationError},
        {"a time past 64 bits", 2, 3, readInput, 1.9e19, 16, true, kAudioHardwareIllegalOperationError},
        {"more frames than the ring", 2, 4, writeMix, 0, 16385, true, kAudioHardwareIllegalOperationError},
        {"no cycle information", 2, 3, readInput, 0, 16, false, kAudioHardwareIllegalOperationError},
        {"an operation it does not do", 2, 4, kAudioServerPlugInIOOperationMixOutput, 0, 16, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = pattern(c.frames, 1.0f);
        // The same time goes in both the input and output fields, so each operation sees the
        // case's time.
        const AudioServerPlugInIOCycleInfo cycle = {1, c.frames, 0, {c.sampleTime, 0}, {c.sampleTime, 0}};
        EXPECT_EQ(calls().DoIOOperation(driver, c.device, c.stream, 1, c.operation, c.frames,
                                        c.withCycle ? &cycle : nullptr, samples.data(), nullptr),
                  c.status);
        // Each refusal, and the declined MixOutput, leaves the client's buffer as it was.
        EXPECT_EQ(samples, pattern(c.frames, 1.0f)) << "buffer untouched";
    }
    // A full-ring read of silence shows that none of the refused writes reached the ring.
    EXPECT_EQ(read(0, 16384), silence(16384)) << "the ring untouched";

    bool willDo = true;
    EXPECT_EQ(
        calls().WillDoIOOperation(driver, 2, 1, kAudioServerPlugInIOOperationWriteMix, nullptr, nullptr), 0);
    EXPECT_EQ(calls().WillDoIOOperation(driver, 1, 1, readInput, &willDo, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(calls().BeginIOOperation(driver, 4, 1, readInput, 16, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls().EndIOOperation(driver, 3, 1, readInput, 16, nullptr), kAudioHardwareBadObjectError);
    double sampleTime = 0;
    uint64_t hostTime = 0, seed = 0;
    EXPECT_EQ(calls().GetZeroTimeStamp(driver, 5, 1, &sampleTime, &hostTime, &seed),
              kAudioHardwareBadObjectError);
    ASSERT_EQ(calls().StopIO(driver, 2, 1), 0);
}

namespace {

// Atomic, so the test's stores and the driver's reads of the fake clock do not race.
std::atomic<uint64_t> fakeHostTime{0};

uint64_t fakeClock()
{
    return fakeHostTime.load();
}

struct ZeroStamp
{
    double sampleTime = -1;
    uint64_t hostTime = 0;
    uint64_t seed = 0;
};

ZeroStamp zeroStamp(DriverHost& host)
{
    ZeroStamp stamp;
    EXPECT_EQ(
        host.calls().GetZeroTimeStamp(host.driver(), 2, 1, &stamp.sampleTime, &stamp.hostTime, &stamp.seed),
        0);
    // The seed is expected to be 1 on every call.
    EXPECT_EQ(stamp.seed, 1u);
    return stamp;
}

} // namespace

// The driver's own copy in the test, on a clock the test sets.
TEST(LoopbackDriverClock, ZeroTimeStampsAdvanceAtMostOnePeriodPerCall)
{
    DriverHost host(MVLoopbackAudio_Create);
    ASSERT_TRUE(host.error().empty());
    // The driver's clock reads fakeHostTime until the source is cleared at the end.
    mv::HostClock::setSourceForTesting(fakeClock);
    ASSERT_EQ(host.initialize(), 0);

    // 16384 frames at 48 kHz in nanoseconds: 341,333,333.33...
    const auto periodsAfter = [](uint64_t anchor, uint64_t periods, uint64_t rate) {
        // The integer division truncates: 1 period at 48000 is 341333333 ns and 10 periods is
        // 3413333333 ns, and 10 * 16384 * 1e9 fits in 64 bits. The tolerance of 1 covers the
        // driver's own rounding.
        return anchor + periods * kPeriod * 1000000000ull / rate;
    };
    const uint64_t anchor = 1000000;
    fakeHostTime = anchor;
    ASSERT_EQ(host.calls().StartIO(host.driver(), 2, 1), 0);
    ZeroStamp stamp = zeroStamp(host);
    EXPECT_EQ(stamp.sampleTime, 0.0);
    EXPECT_EQ(stamp.hostTime, anchor);

    // One nanosecond short of a period, the sample time stays at 0.
    fakeHostTime = periodsAfter(anchor, 1, 48000) - 1;
    EXPECT_EQ(zeroStamp(host).sampleTime, 0.0) << "not yet a whole period";
    fakeHostTime = periodsAfter(anchor, 1, 48000);
    stamp = zeroStamp(host);
    EXPECT_EQ(stamp.sampleTime, 16384.0);
    EXPECT_NEAR(double(stamp.hostTime), double(periodsAfter(anchor, 1, 48000)), 1.0);

    // A host that calls rarely catches up one period per call.
    fakeHostTime = periodsAfter(anchor, 10, 48000) + 5;
    for (uint64_t period = 2; period <= 12; ++period) {
        SCOPED_TRACE("call for period " + std::to_string(period));
        stamp = zeroStamp(host);
        const uint64_t expected = std::min<uint64_t>(period, 10);
        EXPECT_EQ(stamp.sampleTime, double(expected * kPeriod));
        EXPECT_NEAR(double(stamp.hostTime), double(periodsAfter(anchor, expected, 48000)), 1.0);
    }

    // More clients do not move the clock; a new first start anchors it again.
    ASSERT_EQ(host.calls().StartIO(host.driver(), 2, 2), 0);
    EXPECT_EQ(zeroStamp(host).sampleTime, 10.0 * kPeriod);
    ASSERT_EQ(host.calls().StopIO(host.driver(), 2, 2), 0);
    ASSERT_EQ(host.calls().StopIO(host.driver(), 2, 1), 0);
    // 50 seconds in nanoseconds, well past where the first anchor's periods reached.
    const uint64_t secondAnchor = 50000000000ull;
    fakeHostTime = secondAnchor;
    ASSERT_EQ(host.calls().StartIO(host.driver(), 2, 1), 0);
    stamp = zeroStamp(host);
    EXPECT_EQ(stamp.sampleTime, 0.0);
    EXPECT_EQ(stamp.hostTime, secondAnchor);

    // A performed rate change changes the period.
    ASSERT_EQ(host.calls().PerformDeviceConfigurationChange(host.driver(), 2, 1,
                                                            changeRecord(withChannels(2, 96000.0))),
              0);
    // At 96000 one period is 170666666 ns, half of the 48 kHz period, and one nanosecond past it
    // gives exactly one step.
    fakeHostTime = periodsAfter(secondAnchor, 1, 96000) + 1;
    stamp = zeroStamp(host);
    EXPECT_EQ(stamp.sampleTime, 16384.0);
    EXPECT_NEAR(double(stamp.hostTime), double(periodsAfter(secondAnchor, 1, 96000)), 1.0);

    // Puts the format back to kStereoFloat before stopping.
    ASSERT_EQ(host.calls().PerformDeviceConfigurationChange(host.driver(), 2, 1, changeRecord(kStereoFloat)),
              0);
    ASSERT_EQ(host.calls().StopIO(host.driver(), 2, 1), 0);
    // Clears the test source so later tests run on the real clock.
    mv::HostClock::setSourceForTesting(nullptr);
}

TEST_F(LoopbackIOTest, ZeroTimeStampsFollowTheMonotonicClock)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t before = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
    ASSERT_EQ(calls().StartIO(driver, 2, 1), 0);
    double sampleTime = -1;
    uint64_t anchor = 0, seed = 0;
    ASSERT_EQ(calls().GetZeroTimeStamp(driver, 2, 1, &sampleTime, &anchor, &seed), 0);
    // The anchor is taken at the first start, so it is no earlier than the monotonic time read
    // just before.
    ASSERT_GE(anchor, before);
    // The first move, however late it is looked at, is one period.
    if (sampleTime == 0) {
        uint64_t hostTime = 0;
        // Polls for up to 2000 × 10 ms, that is 20 s, for the first move.
        for (int i = 0; i < 2000 && sampleTime == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(calls().GetZeroTimeStamp(driver, 2, 1, &sampleTime, &hostTime, &seed), 0);
        }
        EXPECT_EQ(sampleTime, 16384.0);
        // 16384 frames at 48 kHz is about 341333333.33 ns after the anchor.
        EXPECT_NEAR(double(hostTime - anchor), 16384 * 1e9 / 48000, 1.0);
    }
    ASSERT_EQ(calls().StopIO(driver, 2, 1), 0);
}

TEST(LoopbackDriverLibrary, ExportsOnlyTheFactory)
{
    int status = -1;
    // nm lists only the dynamic symbols the library defines, one line per symbol as address, type
    // and name.
    const std::string symbols = runProgram({MV_NM, "-D", "--defined-only", MV_DRIVER_LIBRARY}, status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(symbols);
    std::vector<std::string> names;
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        // T is a global symbol in the text section, so anything else, such as data, fails.
        EXPECT_EQ(type, "T") << name;
        names.push_back(name);
    }
    EXPECT_EQ(names, std::vector<std::string>{"MVLoopbackAudio_Create"});
}

TEST_F(LoopbackIOTest, ConcurrentCallsKeepTheDeviceConsistent)
{
    std::atomic<bool> stop{false};
    // The host's IO thread: starts, runs cycles, stops.
    std::thread io([this] {
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(calls().StartIO(driver, 2, 1), 0);
            std::vector<float> samples = pattern(64, 1.0f);
            // Each cycle uses its own 64-frame window, 64 * i, so cycles do not overlap in the
            // ring.
            EXPECT_EQ(write(64.0 * i, samples), 0);
            read(64.0 * i, 64);
            double sampleTime = 0;
            uint64_t hostTime = 0, seed = 0;
            // The result is not checked, since the call may fall between this thread's start and
            // stop.
            calls().GetZeroTimeStamp(driver, 2, 1, &sampleTime, &hostTime, &seed);
            EXPECT_EQ(calls().StopIO(driver, 2, 1), 0);
        }
    });
    // A client changing settings and reading properties.
    std::thread client([this, &stop] {
        AudioStreamBasicDescription changed = kStereoFloat;
        for (uint32_t i = 0; !stop; ++i) {
            host->set(kObjectID_Mute_Output_Master, kAudioBooleanControlPropertyValue, uint32_t(i % 2));
            host->u32(2, kAudioDevicePropertyDeviceIsRunning);
            double rate = 0;
            host->get(2, kAudioDevicePropertyNominalSampleRate, rate);
            if (i % 50 == 0) {
                // Each set carries a different mReserved value, i being 0, 50, 100 and so on.
                changed.mReserved = i;
                host->set(4, kAudioStreamPropertyVirtualFormat, changed);
            }
        }
    });
    // The host performs the changes it was asked for meanwhile.
    DriverHost::Request request;
    int performed = 0;
    // Each takeRequest waits up to its 20-second default, and the loop ends after three requests
    // or the first timeout.
    while (performed < 3 && host->takeRequest(request)) {
        EXPECT_EQ(host->perform(request), 0);
        ++performed;
    }
    io.join();
    // The client keeps changing settings until the IO thread has finished all 300 cycles.
    stop = true;
    client.join();
    EXPECT_EQ(performed, 3);
    EXPECT_EQ(host->u32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
    // After 300 matched starts and stops the client count is zero, so one more stop is refused.
    EXPECT_EQ(calls().StopIO(driver, 2, 1), kAudioHardwareIllegalOperationError);
}
