#pragma once

#include <QString>
#include <QVariant>

// Clock texts for positions and lengths in seconds ("1:05", "01:05", "0:01:05", "00:01:05").
class ZRTimeFormatter
{
public:
    // The position laid out by the total length: minutes and seconds under an hour (two-digit
    // minutes when the total has 10 minutes or more), else hours, minutes and seconds (two-digit
    // hours from 10 hours). A negative position gets a leading "-".
    static QString timeStringFromInt(int seconds, int totalTime);

    // The same, laid out by the value itself.
    static QString stringForIntValue(int seconds);

    // stringForIntValue of the value's integer.
    QString stringForObjectValue(const QVariant& value) const;

    // False for the empty text or without a place for the result; otherwise true with the text's
    // leading decimal number ("12:34" gives 12, text without a number gives 0).
    bool getObjectValue(QVariant* value, const QString& text) const;
};
