/*
 * Backs the probed video properties with getters and setters that each hold m_mutex for one
 * access. toString assembles the values that are known into the localized "mediaInfo.video" text,
 * and it reads each one through its locked getter.
 */
#include "media/ZRVideoStream.h"

#include "base/Localizer.h"

ZRVideoStream::ZRVideoStream(int index, int subindex) : ZRStream(index, subindex) {}

QString ZRVideoStream::pixelFormat() const
{
    std::lock_guard lock(m_mutex);
    return m_pixelFormat;
}

void ZRVideoStream::setPixelFormat(const QString& pixelFormat)
{
    std::lock_guard lock(m_mutex);
    m_pixelFormat = pixelFormat;
}

int ZRVideoStream::width() const
{
    std::lock_guard lock(m_mutex);
    return m_width;
}

void ZRVideoStream::setWidth(int width)
{
    std::lock_guard lock(m_mutex);
    m_width = width;
}

int ZRVideoStream::height() const
{
    std::lock_guard lock(m_mutex);
    return m_height;
}

void ZRVideoStream::setHeight(int height)
{
    std::lock_guard lock(m_mutex);
    m_height = height;
}

float ZRVideoStream::fps() const
{
    std::lock_guard lock(m_mutex);
    return m_fps;
}

void ZRVideoStream::setFps(float fps)
{
    std::lock_guard lock(m_mutex);
    m_fps = fps;
}

QString ZRVideoStream::toString() const
{
    // These four are always appended, even when empty.
    QStringList parts{metaValue(QStringLiteral("title")), lang(), codec(), pixelFormat()};
    // Assuming bits per second, 1500000 becomes "1500.0 kb/s". A zero bitrate is skipped by the
    // if-initializer.
    if (const int rate = bitrate())
        parts.append(QString::number(rate / 1000.0, 'f', 1) + QStringLiteral(" kb/s"));
    const int w = width();
    const int h = height();
    // Both sides are needed; a single known side is left out.
    if (w != 0 && h != 0)
        parts.append(QStringLiteral("%1\u00d7%2").arg(w).arg(h));
    // A float of 0 tests false, so an unknown rate is skipped; 23.976 prints as "23.98 fps".
    if (const float rate = fps())
        parts.append(QString::number(rate, 'f', 2) + QStringLiteral(" fps"));
    return Localizer::format(QStringLiteral("mediaInfo.video"), {joined(parts)});
}
