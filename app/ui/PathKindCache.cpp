/*
 * Keeps folder-or-file answers per path and fills them in asynchronously: isDirectory returns a
 * known answer or starts a look, and ask runs the probe on the operation queue, storing the result
 * in the completion block and emitting changed only for a new or different answer.
 */
#include "ui/PathKindCache.h"

#include "platform/OperationQueue.h"

#include <QFileInfo>
#include <QPointer>

PathKindCache::PathKindCache(QObject* parent)
    : QObject(parent), m_probe([](const QString& path) { return QFileInfo(path).isDir(); }),
      m_queue(std::make_unique<mv::OperationQueue>(QStringLiteral("PathKindCache")))
{}

PathKindCache::~PathKindCache() = default;

std::optional<bool> PathKindCache::isDirectory(const QString& path)
{
    // An empty path is answered false at once and never queued.
    if (path.isEmpty())
        return false;
    const auto known = m_known.constFind(path);
    if (known != m_known.constEnd())
        return *known;
    ask(path);
    return std::nullopt;
}

void PathKindCache::refresh()
{
    for (auto it = m_known.constBegin(); it != m_known.constEnd(); ++it)
        ask(it.key());
}

void PathKindCache::ask(const QString& path)
{
    if (m_pending.contains(path)) {
        m_askAgain.insert(path); // the look under way may have been too early
        return;
    }
    m_pending.insert(path);
    // Shared so the work block writes the answer and the completion block reads it.
    auto answer = std::make_shared<bool>(false);
    QPointer<PathKindCache> self(this);
    m_queue->addBlock([probe = m_probe, path, answer](const mv::Operation&) { *answer = probe(path); },
                      [self, path, answer] {
                          // A cache destroyed before the answer arrives is left untouched.
                          if (!self)
                              return;
                          self->m_pending.remove(path);
                          // A new path into a full table empties the whole table, leaving only
                          // this answer; dropped paths are asked again when next looked up.
                          if (self->m_known.size() >= kMaxPaths && !self->m_known.contains(path))
                              self->m_known.clear();
                          const auto before = self->m_known.constFind(path);
                          const bool changed = before == self->m_known.constEnd() || *before != *answer;
                          self->m_known.insert(path, *answer);
                          if (changed)
                              emit self->changed();
                          if (self->m_askAgain.remove(path))
                              self->ask(path);
                      });
}
