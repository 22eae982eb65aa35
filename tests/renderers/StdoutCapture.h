#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>

#include <unistd.h>

namespace mv::test {

// The lines the program writes to its standard output while the object lives (the log).
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), STDOUT_FILENO);
    }
    // What was captured goes on to the real output too (a failure reported meanwhile is kept).
    ~StdoutCapture()
    {
        restore();
        std::fclose(m_file);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    QStringList lines()
    {
        restore();
        return QString::fromUtf8(m_text).split(u'\n', Qt::SkipEmptyParts);
    }

    // The lines captured so far, the capture going on (read without moving the file's offset, which
    // the standard output shares).
    QStringList peek()
    {
        if (m_saved < 0)
            return lines();
        std::fflush(stdout);
        QByteArray text;
        char buffer[65536];
        ssize_t count;
        while ((count = ::pread(::fileno(m_file), buffer, sizeof buffer, off_t(text.size()))) > 0)
            text.append(buffer, qsizetype(count));
        return QString::fromUtf8(text).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
        std::rewind(m_file);
        char buffer[65536];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            m_text.append(buffer, qsizetype(count));
        std::fwrite(m_text.constData(), 1, size_t(m_text.size()), stdout);
        std::fflush(stdout);
    }
    int m_saved = -1;
    std::FILE* m_file = nullptr;
    QByteArray m_text;
};

} // namespace mv::test
