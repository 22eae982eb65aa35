#include "media/ZRVideoStream.h"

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
