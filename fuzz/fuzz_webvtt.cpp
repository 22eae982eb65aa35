// WebVTT files as the subtitle reader takes them (it reads a path, so each input is written to a
// file of its own first).
#include "media/ZRWebVTTParser.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("input.vtt"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();
    ZRWebVTTParser parser(path);
    parser.parse();
    return 0;
}
