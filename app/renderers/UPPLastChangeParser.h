#pragma once

#include <QByteArray>
#include <QVariantMap>

// Reads the body of a GENA NOTIFY: the LastChange document nested in the property set becomes a
// map from each state variable under its InstanceID to the variable's "val" attribute (or its
// text). Both documents are read without DTD or entity expansion and with a size limit.
class UPPLastChangeParser
{
public:
    static constexpr qint64 kMaxSize = 256 * 1024;

    // The variables; an empty map when the body holds no readable LastChange.
    static QVariantMap parseData(const QByteArray& body);
};
