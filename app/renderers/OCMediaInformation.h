/*
 * Holds what a LOAD asks the receiver to play. The content id, stream type, MIME type, metadata
 * and duration are fixed at construction, while the side tracks and the text-track style can still
 * be changed afterwards.
 */
#pragma once

#include "renderers/OCMediaMetadata.h"
#include "renderers/OCMediaTextTrackStyle.h"
#include "renderers/OCMediaTrack.h"

#include <QList>
#include <QString>

// What the receiver is asked to load.
class OCMediaInformation
{
public:
    // Values for streamType; the constructor accepts any int and does not check it against these.
    static constexpr int kStreamTypeBuffered = 1;
    static constexpr int kStreamTypeLive = 2;

    OCMediaInformation(QString contentID, int streamType, QString contentType, OCMediaMetadata metadata,
                       double streamDuration)
        : m_contentID(std::move(contentID)), m_streamType(streamType), m_contentType(std::move(contentType)),
          m_metadata(std::move(metadata)), m_streamDuration(streamDuration)
    {}

    QString contentID() const { return m_contentID; }
    int streamType() const { return m_streamType; }
    QString contentType() const { return m_contentType; }
    const OCMediaMetadata& metadata() const { return m_metadata; }
    double streamDuration() const { return m_streamDuration; }
    const QList<OCMediaTrack>& mediaTracks() const { return m_tracks; }
    void setMediaTracks(const QList<OCMediaTrack>& tracks) { m_tracks = tracks; }
    // Returns a mutable reference, so a caller can set the style in place on the stored object.
    OCMediaTextTrackStyle& textTrackStyle() { return m_style; }
    const OCMediaTextTrackStyle& textTrackStyle() const { return m_style; }

private:
    QString m_contentID;
    int m_streamType;
    QString m_contentType;
    OCMediaMetadata m_metadata;
    double m_streamDuration;
    QList<OCMediaTrack> m_tracks;
    OCMediaTextTrackStyle m_style;
};
