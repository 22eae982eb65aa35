#pragma once

#include <QString>

namespace mv {

// A file size as people read it, 1000-based: "0 bytes", "1 byte", "999 bytes", "12 KB",
// "1.5 MB", "2.00 GB", "1.25 TB". Kilobytes show no fraction, megabytes one digit, larger units
// two digits, zeros kept. Negative counts keep their sign.
QString formatByteCount(qint64 bytes);

} // namespace mv
