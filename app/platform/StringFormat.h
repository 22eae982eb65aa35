#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

namespace mv {

// Fills printf-style formats (as the strings tables hold them) with arguments checked at run time.
// The format is interpreted here and never handed to printf, so a translated text cannot read or
// write memory it has no argument for.
//
// Understood specifiers: %@ (any value as text; an invalid QVariant prints "(null)"), %d %i (integer),
// %u %x %X %o (integer, unsigned), %f %F %e %E %g %G (number), %s (text), %c (a character or its
// code), %% (a percent sign); with the length modifiers hh h l ll q z t j L (accepted and
// ignored), the flags - + space 0 #, a width and a precision (%.1f, %05d, %-10@), and positions
// (%2$@ takes the second argument; positioned and plain specifiers may be mixed, plain ones count
// on from the first argument).
//
// A specifier that is malformed, lacks its argument or gets an argument of the wrong kind (text
// for %d, a number for %s) stays in the result as written, and the call logs one line naming the
// first such problem; it never fails otherwise. Text inside arguments is copied as it is: a "%" in
// a file name is never interpreted. Arguments no specifier uses are ignored.
class StringFormat
{
public:
    static QString format(const QString& format, const QVariantList& arguments);

    // The arguments a format asks for, ordered by argument number, each as "<number>:<kind>" with
    // the kinds '@' (any value), 'd' (integer), 'u' (unsigned integer), 'f' (floating point),
    // 's' (text) and 'c' (character); a malformed specifier adds "?:<its text>" at the end.
    // Two formats that take the same arguments have equal signatures: "%@ has %d" and
    // "%2$d in %1$@" both give {"1:@", "2:d"}.
    static QStringList argumentSignature(const QString& format);
};

} // namespace mv
