#pragma once

#include "media/ZRStream.h"

// A video stream: picture size, frame rate and pixel format as the probe found them.
class ZRVideoStream : public ZRStream
{
public:
    ZRVideoStream(int index, int subindex);

    QString pixelFormat() const; // empty when unknown
    void setPixelFormat(const QString& pixelFormat);
    int width() const; // pixels, 0 when unknown
    void setWidth(int width);
    int height() const; // pixels, 0 when unknown
    void setHeight(int height);
    float fps() const; // 0 when unknown
    void setFps(float fps);

    // The localized "mediaInfo.video" text around the known parts: title, lang, codec, pixel
    // format, "%.1f kb/s", "W×H" (both known), "%.2f fps".
    QString toString() const override;

private:
    QString m_pixelFormat;
    int m_width = 0;
    int m_height = 0;
    float m_fps = 0;
};
