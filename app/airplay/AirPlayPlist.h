#pragma once

#include <QByteArray>
#include <QVariant>

// Property lists of the AirPlay protocol, through libplist: a QVariant tree of QVariantMap,
// QVariantList, QString, QByteArray (data), qint64/quint64, double and bool.
class AirPlayPlist
{
public:
    static constexpr int kMaxBytes = 4 * 1024 * 1024;
    static constexpr int kMaxDepth = 32;

    // The binary form ("bplist00"); empty when a value has no property-list type.
    static QByteArray toBinary(const QVariant& value);
    // A binary or XML property list; an invalid QVariant when the bytes are none (or too large or
    // too deep).
    static QVariant parse(const QByteArray& data);
};
