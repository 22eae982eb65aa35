#pragma once

#include "net/HttpRequest.h"
#include "net/HttpResponse.h"

#include <QString>

class HLSCapturedStreamServer;

// The answers of the live HLS server to one request (runs on the server's connection threads).
class HLSCapturedStreamConnection
{
public:
    HLSCapturedStreamConnection() = delete;

    static mv::HttpResponse httpResponse(HLSCapturedStreamServer& server, const mv::HttpRequest& request);
    // Every reply may be read from any origin.
    static void preprocessResponse(mv::HttpResponse& response);

    // The media playlist: the segments from five before the last requested one to the newest,
    // under the server's path prefix.
    static QString mediaPlaylist(int segmentLength, int extractedSegmentCount, int lastRequestedSegment,
                                 const QString& pathPrefix = {});
    static QString masterPlaylist(const QString& pathPrefix = {});
    // The segment file a request path (without the prefix) names, or empty: only "/livestream/<n>.ts" whose
    // number is listed in the current playlist. A request of the receiver (`fromReceiver`) then becomes the
    // last requested segment, which moves the live window; anyone else's moves nothing.
    static QString filePathForURI(HLSCapturedStreamServer& server, const QString& path,
                                  bool fromReceiver = true);
};
