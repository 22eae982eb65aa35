#include "platform/AudioDevices.h"

#include "platform/MainQueue.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace mv {

namespace {

// Holds the threaded main loop's lock for a scope.
class LoopLock
{
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// A deadline on the main loop: when it passes, the waiter is woken and told so.
class Deadline
{
public:
    Deadline(pa_threaded_mainloop* loop, int milliseconds) : m_loop(loop)
    {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when;
        pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(milliseconds) * PA_USEC_PER_MSEC);
        m_event = api->time_new(api, &when, &Deadline::fired, this);
    }
    ~Deadline()
    {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
        api->time_free(m_event);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool passed() const { return m_passed; }

private:
    static void fired(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata)
    {
        auto* self = static_cast<Deadline*>(userdata);
        self->m_passed = true;
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    pa_threaded_mainloop* m_loop;
    pa_time_event* m_event = nullptr;
    bool m_passed = false;
};

} // namespace

struct AudioDevices::Private
{
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;       // guarded by the loop's lock
    std::function<void()> changeHandler; // guarded by the loop's lock
    // Lives as long as the object: queued change notices check it before they run.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    bool loggedUnreachable = false;
    // At most one background reconnect waits at a time; guarded by the loop's lock, as are the
    // members up to reconnectAttempts.
    bool reconnectPending = false;
    bool lossAnnounced = false;
    bool reconnecting = false; // a background reconnect is under way
    int firstReconnectDelayMs = AudioDevices::kFirstReconnectDelayMs;
    int reconnectDelayMs = AudioDevices::kFirstReconnectDelayMs; // the wait before the next try
    int reconnectAttempts = 0;

    static void stateChanged(pa_context* context, void* userdata)
    {
        auto* self = static_cast<Private*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            self->reconnecting = false;
            self->serverLost();
        } else if (state == PA_CONTEXT_READY && self->reconnecting) {
            self->reconnected();
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    // With the loop's lock held: a connection made by the background reconnect is ready.
    void reconnected()
    {
        reconnecting = false;
        loggedUnreachable = false;
        reconnectDelayMs = firstReconnectDelayMs;
        lossAnnounced = false;
        if (!changeHandler)
            return;
        subscribe();
        postChange(); // the server is back: its devices may differ
    }

    // With the loop's lock held: the connection failed or ended. While someone listens for
    // changes, that is a change (the devices are gone), and the connection is tried again.
    void serverLost()
    {
        if (!changeHandler || reconnectPending)
            return;
        if (!lossAnnounced) {
            lossAnnounced = true;
            postChange();
        }
        scheduleReconnect();
    }

    // With the loop's lock held. Plans the next background try unless one is planned already;
    // every try waits twice as long as the one before, up to kMaxReconnectDelayMs, so that a
    // machine without a sound server is left alone.
    void scheduleReconnect()
    {
        if (reconnectPending)
            return;
        reconnectPending = true;
        const int delay = reconnectDelayMs;
        reconnectDelayMs = std::min(delay * 2, AudioDevices::kMaxReconnectDelayMs);
        std::weak_ptr<std::atomic<bool>> weakAlive = alive;
        MainQueue::postAfter(this, delay, [this, weakAlive] {
            const auto stillAlive = weakAlive.lock();
            if (!stillAlive || !*stillAlive)
                return;
            LoopLock lock(loop);
            reconnectPending = false;
            if (!changeHandler || reconnecting)
                return;
            if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
                return; // a call in between already connected again
            // Connect without waiting: the main thread must not block on a server that does not
            // answer. The state callback reports the return, or a failure schedules the next try
            // (a connection refused at once reports its failure through that callback too).
            ++reconnectAttempts;
            if (!startConnecting())
                scheduleReconnect();
            else
                reconnecting = true;
        });
    }

    static void subscriptionEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata)
    {
        auto* self = static_cast<Private*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SERVER)
            return;
        self->postChange();
    }

    // With the loop's lock held.
    void postChange()
    {
        if (!changeHandler)
            return;
        std::weak_ptr<std::atomic<bool>> weakAlive = alive;
        MainQueue::post([this, weakAlive] {
            const auto stillAlive = weakAlive.lock();
            if (!stillAlive || !*stillAlive)
                return;
            std::function<void()> handler;
            {
                LoopLock lock(loop);
                handler = changeHandler;
            }
            if (handler)
                handler();
        });
    }

    // With the loop's lock held. Drops a connection that failed or ended.
    void dropContext()
    {
        if (!context)
            return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // With the loop's lock held. Drops any old connection and starts a new one without waiting
    // for it; answers false when it could not even be started.
    bool startConnecting()
    {
        dropContext();
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Mirvane");
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "us.tessaly.mirvane");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Mirvane", properties);
        pa_proplist_free(properties);
        if (!context)
            return false;
        pa_context_set_state_callback(context, &Private::stateChanged, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            logUnreachable(pa_strerror(pa_context_errno(context)));
            dropContext();
            return false;
        }
        return true;
    }

    // With the loop's lock held. Answers whether a ready connection exists (making one if needed,
    // and waiting for it at most kTimeoutMs).
    bool ensureContext()
    {
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
            return true;
        reconnecting = false; // this call now owns the connection attempt
        if (!startConnecting())
            return false;
        Deadline deadline(loop, kTimeoutMs);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state) || deadline.passed()) {
                logUnreachable(deadline.passed() ? "no answer" : pa_strerror(pa_context_errno(context)));
                dropContext();
                return false;
            }
            pa_threaded_mainloop_wait(loop);
        }
        loggedUnreachable = false;
        reconnectDelayMs = firstReconnectDelayMs;
        if (changeHandler) {
            subscribe();
            if (lossAnnounced)
                postChange(); // the server is back: its devices may differ
        }
        lossAnnounced = false;
        return true;
    }

    void logUnreachable(const char* reason)
    {
        if (loggedUnreachable)
            return;
        loggedUnreachable = true;
        std::printf("[Audio] The sound server cannot be reached (%s).\n", reason);
        std::fflush(stdout);
    }

    // With the loop's lock held and a ready context.
    void subscribe()
    {
        pa_context_set_subscribe_callback(context, &Private::subscriptionEvent, this);
        pa_operation* operation = pa_context_subscribe(
            context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
            nullptr);
        if (operation)
            pa_operation_unref(operation);
    }

    // With the loop's lock held: waits for the operation to end or the time-out; cancels it on a
    // time-out so that its callback never runs later. Answers whether it completed.
    bool finish(pa_operation* operation)
    {
        if (!operation)
            return false;
        Deadline deadline(loop, kTimeoutMs);
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !deadline.passed() &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_threaded_mainloop_wait(loop);
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        if (!done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }
};

AudioDevices::AudioDevices(int firstReconnectDelayMs) : d(std::make_unique<Private>())
{
    d->firstReconnectDelayMs = std::clamp(firstReconnectDelayMs, 1, kMaxReconnectDelayMs);
    d->reconnectDelayMs = d->firstReconnectDelayMs;
    d->loop = pa_threaded_mainloop_new();
    if (d->loop) {
        pa_threaded_mainloop_set_name(d->loop, "mirvane-pulse");
        if (pa_threaded_mainloop_start(d->loop) < 0) {
            pa_threaded_mainloop_free(d->loop);
            d->loop = nullptr;
        }
    }
    if (!d->loop)
        std::printf("[Audio] Could not start the sound server connection thread.\n");
}

AudioDevices::~AudioDevices()
{
    *d->alive = false;
    MainQueue::cancelPending(d.get());
    if (!d->loop)
        return;
    {
        LoopLock lock(d->loop);
        d->changeHandler = nullptr;
        d->dropContext();
    }
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

std::optional<QList<AudioSink>> AudioDevices::sinks()
{
    if (!d->loop)
        return std::nullopt;
    LoopLock lock(d->loop);
    if (!d->ensureContext())
        return std::nullopt;
    struct Listing
    {
        Private* owner;
        QList<AudioSink> sinks;
    } listing{d.get(), {}};
    auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* listing = static_cast<Listing*>(userdata);
        if (eol == 0 && info) {
            AudioSink sink;
            sink.name = QString::fromUtf8(info->name ? info->name : "");
            sink.description = QString::fromUtf8(info->description ? info->description : "");
            sink.monitorSourceName =
                QString::fromUtf8(info->monitor_source_name ? info->monitor_source_name : "");
            listing->sinks.append(sink);
        }
        if (eol != 0)
            pa_threaded_mainloop_signal(listing->owner->loop, 0);
    };
    if (!d->finish(pa_context_get_sink_info_list(d->context, callback, &listing)))
        return std::nullopt;
    return listing.sinks;
}

std::optional<QString> AudioDevices::defaultSinkName()
{
    if (!d->loop)
        return std::nullopt;
    LoopLock lock(d->loop);
    if (!d->ensureContext())
        return std::nullopt;
    struct Answer
    {
        Private* owner;
        QString name;
    } answer{d.get(), {}};
    auto callback = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* answer = static_cast<Answer*>(userdata);
        if (info && info->default_sink_name)
            answer->name = QString::fromUtf8(info->default_sink_name);
        pa_threaded_mainloop_signal(answer->owner->loop, 0);
    };
    if (!d->finish(pa_context_get_server_info(d->context, callback, &answer)))
        return std::nullopt;
    return answer.name;
}

bool AudioDevices::setDefaultSink(const QString& name)
{
    if (!d->loop || name.isEmpty())
        return false;
    LoopLock lock(d->loop);
    if (!d->ensureContext())
        return false;
    struct Answer
    {
        Private* owner;
        bool success = false;
    } answer{d.get()};
    auto callback = [](pa_context*, int success, void* userdata) {
        auto* answer = static_cast<Answer*>(userdata);
        answer->success = success != 0;
        pa_threaded_mainloop_signal(answer->owner->loop, 0);
    };
    const QByteArray utf8 = name.toUtf8();
    if (!d->finish(pa_context_set_default_sink(d->context, utf8.constData(), callback, &answer)))
        return false;
    return answer.success;
}

void AudioDevices::setChangeHandler(std::function<void()> handler)
{
    if (!d->loop)
        return;
    LoopLock lock(d->loop);
    d->changeHandler = std::move(handler);
    if (!d->changeHandler) {
        if (d->context && pa_context_get_state(d->context) == PA_CONTEXT_READY) {
            pa_context_set_subscribe_callback(d->context, nullptr, nullptr);
            if (pa_operation* operation =
                    pa_context_subscribe(d->context, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr))
                pa_operation_unref(operation);
        }
        return;
    }
    if (d->ensureContext())
        d->subscribe();
}

int AudioDevices::reconnectAttempts()
{
    if (!d->loop)
        return 0;
    LoopLock lock(d->loop);
    return d->reconnectAttempts;
}

bool AudioDevices::isServerReachable()
{
    if (!d->loop)
        return false;
    LoopLock lock(d->loop);
    return d->ensureContext();
}

} // namespace mv
