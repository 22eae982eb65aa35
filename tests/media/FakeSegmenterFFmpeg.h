#pragma once

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <memory>

#include "MediaFixtures.h"
#include "support/TestUtils.h"

namespace mv::test {

// Puts tests/fakes/fake_ffmpeg_segmenter.py in place of ffmpeg for as long as it lives. The fake
// makes a segment only once the test allows it, and logs the arguments of every run.
class FakeSegmenterFFmpeg
{
public:
    // `folder` holds the control file and the run log; `segments` is the media's segment count
    // (empty: the fake's default).
    explicit FakeSegmenterFFmpeg(const QString& folder, const QByteArray& segments = {})
        : m_control(folder + QStringLiteral("/allowed")), m_log(folder + QStringLiteral("/runs.log"))
    {
        allow(0);
        m_variables.push_back(std::make_unique<ScopedEnvironmentVariable>(
            "MIRVANE_FFMPEG", (sourceDir() + "/tests/fakes/fake_ffmpeg_segmenter.py").toUtf8()));
        m_variables.push_back(
            std::make_unique<ScopedEnvironmentVariable>("FAKE_FFMPEG_CONTROL", m_control.toUtf8()));
        m_variables.push_back(std::make_unique<ScopedEnvironmentVariable>("FAKE_FFMPEG_LOG", m_log.toUtf8()));
        if (!segments.isEmpty())
            m_variables.push_back(
                std::make_unique<ScopedEnvironmentVariable>("FAKE_FFMPEG_SEGMENTS", segments));
    }

    // Lets the fake make every segment below `limit`, and runs with a duration (the first
    // segments' runs) only those below `limitedRunLimit` when it is given; answers whether the
    // control file was written.
    bool allow(int limit, int limitedRunLimit = -1) const
    {
        QByteArray text = QByteArray::number(limit);
        if (limitedRunLimit >= 0)
            text += ' ' + QByteArray::number(limitedRunLimit);
        QSaveFile file(m_control);
        return file.open(QIODevice::WriteOnly) && file.write(text) > 0 && file.commit();
    }

    // The arguments of every run so far, one line per run.
    QStringList runs() const
    {
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private:
    QString m_control;
    QString m_log;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> m_variables;
};

} // namespace mv::test
