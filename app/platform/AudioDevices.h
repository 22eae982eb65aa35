#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mv {

// One output device of the sound server.
struct AudioSink
{
    QString name;              // the sink name: the identifier that is stored and passed around
    QString description;       // the name shown to the user
    QString monitorSourceName; // the source that records what is played to the sink
};

// What the sound routing needs of the system's sound server; tests give a fake.
class AudioBackend
{
public:
    virtual ~AudioBackend() = default;
    // Every sink in the server's order; no value when the list could not be read.
    virtual std::optional<QList<AudioSink>> sinks() = 0;
    // The default sink's name (empty when the server has none); no value when it could not be read.
    virtual std::optional<QString> defaultSinkName() = 0;
    // Makes the named sink the default output; answers whether the server accepted it.
    virtual bool setDefaultSink(const QString& name) = 0;
    // Calls `handler` on the main thread whenever a sink appears, goes or changes, or the default
    // sink changes. An empty handler stops the notices.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

// The sound server's devices through libpulse: PulseAudio itself and PipeWire's PulseAudio server
// alike. The server is the one libpulse finds for this user ($PULSE_SERVER, else the user's
// runtime folder); no server is ever started. The connection is made at the first call and again
// after the server went away: while a change handler is set, in the background until the server
// is back (one try at a time, the first after kFirstReconnectDelayMs, each later one after twice
// the wait before, up to kMaxReconnectDelayMs), announcing the loss and the return as changes.
// Every call waits at most kTimeoutMs.
//
// Every method may be called from any thread except libpulse's own; change notices are
// delivered on the main thread.
class AudioDevices : public AudioBackend
{
public:
    static constexpr int kTimeoutMs = 5000;
    static constexpr int kFirstReconnectDelayMs = 2000;
    static constexpr int kMaxReconnectDelayMs = 60000;

    explicit AudioDevices(int firstReconnectDelayMs = kFirstReconnectDelayMs);
    ~AudioDevices() override;
    AudioDevices(const AudioDevices&) = delete;
    AudioDevices& operator=(const AudioDevices&) = delete;

    std::optional<QList<AudioSink>> sinks() override;
    std::optional<QString> defaultSinkName() override;
    bool setDefaultSink(const QString& name) override;
    void setChangeHandler(std::function<void()> handler) override;

    // Whether the server can be reached now (connecting when needed).
    bool isServerReachable();
    // How many times the background reconnect has tried so far.
    int reconnectAttempts();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mv
