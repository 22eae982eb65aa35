#pragma once

#include <sys/types.h>

#include <cstddef>

namespace mv {

// The producer of a reply body of unknown length (HttpResponse::stream). Sent chunked to
// HTTP/1.1 clients and, to HTTP/1.0 clients, as a body that ends when the connection closes.
//
// read() runs on a thread of its own and may block; stop() runs on another thread.
// An implementation keeps its state under its own lock and wakes a blocked read() from stop().
// A client that goes away while read() blocks is noticed when the next bytes are sent, so a
// source should not hold much for a reader that may be gone. A reply to HEAD never reads.
class HttpStreamSource
{
public:
    static constexpr ssize_t kEnd = 0;    // the body is complete
    static constexpr ssize_t kError = -1; // the body broke off: the connection is closed

    virtual ~HttpStreamSource();

    // Copies up to `capacity` bytes into `buffer`, blocking until at least one byte is there,
    // the body is complete or stop() has been called. Answers the number of bytes copied (> 0),
    // kEnd (also after stop()) or kError.
    virtual ssize_t read(char* buffer, std::size_t capacity) = 0;

    // The server no longer reads this source: it is stopping, or the reply is finished or was
    // abandoned. A read() blocked now must return promptly, and later reads answer kEnd. May be
    // called more than once, and before any read().
    virtual void stop() = 0;
};

} // namespace mv
