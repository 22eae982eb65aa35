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
    // Values in the tree, each dictionary key counted; a binary list counts an object once for
    // every reference to it, as the tree repeats it.
    static constexpr int kMaxNodes = 50000;

    // The binary form ("bplist00"); empty when a value has no property-list type.
    static QByteArray toBinary(const QVariant& value);
    // A binary or XML property list; an invalid QVariant when the bytes are none, or exceed a
    // bound (size, depth, nodes, the bytes of the expanded tree), or hold a string or key with a
    // NUL character. The bounds are checked before libplist reads anything.
    static QVariant parse(const QByteArray& data);
};
