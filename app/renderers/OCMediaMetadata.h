#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

inline constexpr const char* kOCMetadataKeyTitle = "title";
inline constexpr const char* kOCMetadataKeySubtitle = "subtitle";

// A picture of the media (a video frame or album art) with its own size.
struct OCImage
{
    OCImage() = default;
    OCImage(QUrl url, int width, int height) : url(std::move(url)), width(width), height(height) {}
    QUrl url;
    int width = 0;
    int height = 0;
};

// What the receiver shows about the media: its kind (1 movie, 3 music track), texts and pictures.
class OCMediaMetadata
{
public:
    static constexpr int kMovie = 1;
    static constexpr int kMusicTrack = 3;

    explicit OCMediaMetadata(int metadataType = kMovie) : m_metadataType(metadataType) {}

    int metadataType() const { return m_metadataType; }
    void setString(const QString& value, const QString& key) { m_strings.insert(key, value); }
    QString string(const QString& key) const { return m_strings.value(key); }
    const QMap<QString, QString>& strings() const { return m_strings; }
    void addImage(const OCImage& image) { m_images.append(image); }
    const QList<OCImage>& images() const { return m_images; }

private:
    int m_metadataType;
    QMap<QString, QString> m_strings;
    QList<OCImage> m_images;
};
