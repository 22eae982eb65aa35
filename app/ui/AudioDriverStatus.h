#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace mv {
class OperationQueue;
}

// Whether the loopback device is installed, as the interface shows it, without waiting for the
// sound server on the interface thread: installed() answers the last known state at once, and
// refresh() asks the server on a worker thread of its own. The answer arrives on the main thread;
// when it differs from the last one, MVNotificationAudioDriverInstalled is posted so that the
// panels show it. One question runs at a time; a refresh asked meanwhile asks once more after it.
class AudioDriverStatus : public QObject
{
    Q_OBJECT
public:
    // The program's status over the shared audio manager.
    static AudioDriverStatus& shared();

    // `probe` asks the sound server (called on the worker thread).
    explicit AudioDriverStatus(std::function<bool()> probe, QObject* parent = nullptr);
    ~AudioDriverStatus() override;

    // The last answer; nothing before the first one arrived.
    std::optional<bool> installed() const { return m_installed; }
    // The last answer, else `assumed`; starts a refresh.
    bool installedRefreshing(bool assumed);
    void refresh();

private:
    void answered(bool installed);

    std::function<bool()> m_probe;
    std::unique_ptr<mv::OperationQueue> m_queue;
    std::optional<bool> m_installed;
    bool m_asking = false;
    bool m_askAgain = false;
};
