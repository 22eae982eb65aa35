#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mv {
class OperationQueue;
}

// Whether the paths of playlist rows are folders, kept for painting. A row is painted from what is
// known; a path not known yet is looked at on a worker thread of its own (a hung network mount
// stalls that thread, never the interface), and the answer comes back on the main thread, with
// changed() so that the rows are painted again. Main thread only.
class PathKindCache : public QObject
{
    Q_OBJECT
public:
    // More paths than this: the oldest answers are forgotten (and asked again when painted).
    static constexpr int kMaxPaths = 4096;

    explicit PathKindCache(QObject* parent = nullptr);
    ~PathKindCache() override;

    // How a path is looked at (on the worker thread); by default whether it is a folder on disk.
    void setProbe(std::function<bool(const QString& path)> probe) { m_probe = std::move(probe); }

    // The known answer; nothing yet when unknown (it is asked for).
    std::optional<bool> isDirectory(const QString& path);
    // Asks again about every known path (the files may have changed on disk).
    void refresh();

signals:
    void changed();

private:
    void ask(const QString& path);

    std::function<bool(const QString&)> m_probe;
    std::unique_ptr<mv::OperationQueue> m_queue;
    QHash<QString, bool> m_known;
    QSet<QString> m_pending;
    QSet<QString> m_askAgain;
};
