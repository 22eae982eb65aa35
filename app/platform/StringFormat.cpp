/*
 * Fills a printf-style format with QVariant arguments by interpreting the format itself and
 * checking each argument's type at run time. split() cuts the format into literal runs and
 * specifiers, using readSpecifier() at each '%', so that every character belongs to exactly one
 * piece. format() walks those pieces, picks an argument by position or by counting, and asks
 * render() for its text; render() groups conversions with kindOf(), checks the QVariant's type and
 * builds the sign, digits and padding through signFor() and padded(). argumentSignature() reads
 * the same pieces but only collects the argument numbers and kinds.
 */
#include "platform/StringFormat.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

namespace mv {

namespace {

// One piece of a format: plain text, or a specifier.
struct Piece
{
    // begin and end form a half-open range, so format.mid(begin, end - begin) is the text exactly
    // as written; format() prints that text when a specifier cannot be filled.
    qsizetype begin = 0; // in the format
    qsizetype end = 0;
    bool isSpecifier = false;
    bool valid = true;  // false: a malformed specifier, printed as written
    int position = 0;   // 1-based argument number of %N$, 0 for the next argument
    QString flags;      // any of "-+ 0#"
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    QString length;     // hh h l ll q z t j L
    QChar conversion;   // @ d i u x X o f F e E g G s c; '%' for a literal percent
};

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Reads the digits at `pos`; answers -1 when there are none or the number is unreasonably large.
int readNumber(const QString& text, qsizetype& pos)
{
    // Every digit is consumed even past the limit, so pos always lands after the whole number; the
    // value saturates at 100001 instead of overflowing, e.g. "99999999999999999999" leaves pos
    // after the digits and answers -1.
    const qsizetype start = pos;
    qint64 value = 0;
    while (pos < text.size() && isDigit(text.at(pos))) {
        value = value * 10 + (text.at(pos).unicode() - u'0');
        if (value > 100000)
            value = 100000 + 1;
        ++pos;
    }
    if (pos == start || value > 100000)
        return -1;
    return static_cast<int>(value);
}

Piece readSpecifier(const QString& text, qsizetype start)
{
    Piece piece;
    piece.isSpecifier = true;
    piece.begin = start;
    qsizetype pos = start + 1;
    // The end is clamped because callers pass pos + 1, which can lie past the text; the piece
    // still covers what was read, so split() resumes right after it.
    auto malformed = [&](qsizetype end) {
        piece.valid = false;
        piece.end = std::min(end, text.size());
        return piece;
    };
    // A lone '%' at the very end of the format becomes a malformed piece covering just that '%'.
    if (pos >= text.size())
        return malformed(pos);
    if (text.at(pos) == u'%') {
        piece.conversion = u'%';
        piece.end = pos + 1;
        return piece;
    }
    // %N$
    {
        // The digits are read on a copy, so a number that is not followed by '$' is read again as
        // flags and width: in "%05d" probe stops at 'd', pos stays put, then '0' becomes a flag
        // and 5 the width.
        qsizetype probe = pos;
        const int number = readNumber(text, probe);
        if (number >= 0 && probe < text.size() && text.at(probe) == u'$') {
            // Positions are 1-based, so "%0$d" is malformed.
            if (number == 0)
                return malformed(probe + 1);
            piece.position = number;
            pos = probe + 1;
        }
    }
    while (pos < text.size() && QStringView(u"-+ 0#").contains(text.at(pos)))
        piece.flags.append(text.at(pos++));
    if (pos < text.size() && isDigit(text.at(pos))) {
        piece.width = readNumber(text, pos);
        if (piece.width < 0)
            return malformed(pos);
    }
    if (pos < text.size() && text.at(pos) == u'.') {
        ++pos;
        // A '.' without digits means precision 0, as in printf: "%.f" of 2.5 gives digits with no
        // decimals.
        piece.precision = (pos < text.size() && isDigit(text.at(pos))) ? readNumber(text, pos) : 0;
        if (piece.precision < 0)
            return malformed(pos);
    }
    // The two-letter modifiers come first because the first match wins: in "%lld" "ll" is taken
    // before "l" could match.
    static const QStringList lengths{QStringLiteral("hh"), QStringLiteral("ll"), QStringLiteral("h"),
                                     QStringLiteral("l"),  QStringLiteral("q"),  QStringLiteral("z"),
                                     QStringLiteral("t"),  QStringLiteral("j"),  QStringLiteral("L")};
    for (const QString& length : lengths) {
        if (QStringView(text).mid(pos).startsWith(length)) {
            piece.length = length;
            pos += length.size();
            break;
        }
    }
    // The malformed piece includes the unknown character, so "%y" stays "%y" in the result rather
    // than "%" followed by a literal "y".
    if (pos >= text.size() || !QStringView(u"@diuxXofFeEgGsc").contains(text.at(pos)))
        return malformed(pos + 1);
    piece.conversion = text.at(pos);
    piece.end = pos + 1;
    return piece;
}

Piece literal(qsizetype begin, qsizetype end)
{
    Piece piece;
    piece.begin = begin;
    piece.end = end;
    return piece;
}

// Literal runs lie between specifiers; each specifier's end decides where scanning resumes, so the
// pieces cover the whole format without gaps or overlaps. An empty format gives an empty list.
QList<Piece> split(const QString& text)
{
    QList<Piece> pieces;
    qsizetype literalStart = 0;
    qsizetype pos = 0;
    while (pos < text.size()) {
        if (text.at(pos) != u'%') {
            ++pos;
            continue;
        }
        if (pos > literalStart)
            pieces.append(literal(literalStart, pos));
        Piece piece = readSpecifier(text, pos);
        pos = piece.end;
        literalStart = pos;
        pieces.append(std::move(piece));
    }
    if (pos > literalStart)
        pieces.append(literal(literalStart, pos));
    return pieces;
}

// Everything not listed falls to 'f', which covers f F e E g G; '%' would too, but both callers
// skip "%%" before asking.
QChar kindOf(QChar conversion)
{
    switch (conversion.unicode()) {
    case u'@':
        return u'@';
    case u'd':
    case u'i':
        return u'd';
    case u'u':
    case u'x':
    case u'X':
    case u'o':
        return u'u';
    case u's':
        return u's';
    case u'c':
        return u'c';
    default:
        return u'f';
    }
}

// Bool counts as an integer, so true fills "%d" as 1 and "%c" as the character with code 1.
bool isIntegerType(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isFloatingType(const QVariant& value)
{
    const int type = value.typeId();
    return type == QMetaType::Double || type == QMetaType::Float;
}

bool isTextType(const QVariant& value)
{
    const int type = value.typeId();
    return type == QMetaType::QString || type == QMetaType::QByteArray || type == QMetaType::QChar;
}

// QByteArray is decoded as UTF-8 here rather than left to QVariant's own conversion.
QString textOf(const QVariant& value)
{
    if (value.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(value.toByteArray());
    return value.toString();
}

bool isUnsignedType(const QVariant& value)
{
    const int type = value.typeId();
    return type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::ULong ||
           type == QMetaType::UShort || type == QMetaType::UChar;
}

// Pads `body` (with its sign, if any) to the specifier's width.
QString padded(const QString& sign, const QString& body, const Piece& piece, bool zeroAllowed)
{
    QString result = sign + body;
    if (piece.width <= result.size())
        return result;
    const qsizetype fill = piece.width - result.size();
    if (piece.flags.contains(u'-'))
        return result + QString(fill, u' ');
    if (zeroAllowed && piece.flags.contains(u'0'))
        return sign + QString(fill, u'0') + body;
    return QString(fill, u' ') + result;
}

// '+' wins when both '+' and ' ' are given; unsigned conversions never call this, so they get no
// sign.
QString signFor(bool negative, const Piece& piece)
{
    if (negative)
        return QStringLiteral("-");
    if (piece.flags.contains(u'+'))
        return QStringLiteral("+");
    if (piece.flags.contains(u' '))
        return QStringLiteral(" ");
    return {};
}

// Formats one argument; answers nothing (and names the problem) when the kinds do not fit.
std::optional<QString> render(const Piece& piece, const QVariant& value, QString* problem)
{
    const QChar kind = kindOf(piece.conversion);
    auto wrongKind = [&](const char* wanted) -> std::optional<QString> {
        *problem =
            QStringLiteral("wants %1 but the argument is %2")
                .arg(QLatin1String(wanted), QLatin1String(value.isValid() ? value.typeName() : "nothing"));
        return std::nullopt;
    };

    // Bool is caught before the generic conversion so it prints 1 or 0 as %d would; the precision
    // is not applied to %@.
    if (kind == u'@') {
        QString text;
        if (!value.isValid())
            text = QStringLiteral("(null)");
        else if (value.typeId() == QMetaType::Bool)
            text = value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        else if (value.canConvert<QString>())
            text = textOf(value);
        else
            return wrongKind("a value that prints as text");
        return padded({}, text, piece, false);
    }
    if (kind == u's') {
        if (!isTextType(value))
            return wrongKind("text");
        QString text = textOf(value);
        // The precision cuts UTF-16 code units: "%.3s" of "abcdef" gives "abc".
        if (piece.precision >= 0)
            text.truncate(piece.precision);
        return padded({}, text, piece, false);
    }
    if (kind == u'c') {
        // An integer is taken as a code point and must lie in 0..0x10FFFF; text must be exactly
        // one UTF-16 unit.
        if (isIntegerType(value)) {
            const qlonglong code = value.toLongLong();
            if (code < 0 || code > 0x10FFFF)
                return wrongKind("a character code");
            const char32_t codePoint = static_cast<char32_t>(code);
            return padded({}, QString::fromUcs4(&codePoint, 1), piece, false);
        }
        if (isTextType(value) && textOf(value).size() == 1)
            return padded({}, textOf(value), piece, false);
        return wrongKind("a character");
    }
    if (kind == u'd' || kind == u'u') {
        if (!isIntegerType(value))
            return wrongKind("an integer");
        // h, hh and L are not wide, so unsigned conversions without a wide modifier keep only 32
        // bits: -1 with "%x" gives "ffffffff", with "%lx" "ffffffffffffffff".
        const bool wide = piece.length.startsWith(u'l') || piece.length == u"q" || piece.length == u"z" ||
                          piece.length == u"t" || piece.length == u"j";
        bool negative = false;
        quint64 magnitude = 0;
        if (kind == u'd') {
            if (isUnsignedType(value)) {
                magnitude = value.toULongLong();
            } else {
                const qlonglong number = value.toLongLong();
                negative = number < 0;
                // Negating in unsigned arithmetic keeps the most negative qint64 exact, where
                // negating the signed value would overflow.
                magnitude = negative ? 0 - static_cast<quint64>(number) : static_cast<quint64>(number);
            }
        } else {
            // As printf does: a negative number shows its two's-complement bits.
            magnitude =
                isUnsignedType(value) ? value.toULongLong() : static_cast<quint64>(value.toLongLong());
            if (!wide)
                magnitude = static_cast<quint32>(magnitude);
        }
        const int base = piece.conversion == u'x' || piece.conversion == u'X' ? 16
                         : piece.conversion == u'o'                           ? 8
                                                                              : 10;
        QString digits = QString::number(magnitude, base);
        if (piece.conversion == u'X')
            digits = digits.toUpper();
        // The precision is a minimum digit count: "%.3d" of 7 gives "007".
        if (piece.precision >= 0 && digits.size() < piece.precision)
            digits.prepend(QString(piece.precision - digits.size(), u'0'));
        // As in printf, a zero value with precision 0 prints no digits at all, only padding.
        if (piece.precision == 0 && magnitude == 0)
            digits.clear();
        const QString sign = kind == u'd' ? signFor(negative, piece) : QString();
        // The '0' flag is honoured only without a precision, as printf does for integers.
        return padded(sign, digits, piece, piece.precision < 0);
    }
    // Floating point: integers are welcome too.
    if (!isFloatingType(value) && !isIntegerType(value))
        return wrongKind("a number");
    const double number = value.toDouble();
    // The lower-case conversion is the style letter QString::number expects ('f', 'e' or 'g');
    // upper-case conversions are produced by upper-casing the finished digits.
    const char style = static_cast<char>(piece.conversion.toLower().toLatin1());
    const int precision = piece.precision >= 0 ? piece.precision : 6;
    // The magnitude is formatted and the sign added separately; signbit makes -0.0 print as
    // "-0.000000", while NaN never gets a '-' of its own.
    QString digits = QString::number(std::abs(number), style, precision);
    if (piece.conversion.isUpper())
        digits = digits.toUpper();
    const bool finite = std::isfinite(number);
    // Zero padding applies only to finite numbers, so an infinity is padded with spaces.
    return padded(signFor(std::signbit(number) && !std::isnan(number), piece), digits, piece, finite);
}

} // namespace

// Arguments are taken in order by unpositioned specifiers only; a positioned one neither uses nor
// advances the counter, so "%2$@ %@" prints the second argument and then the first.
QString StringFormat::format(const QString& format, const QVariantList& arguments)
{
    QString result;
    result.reserve(format.size() + 16 * arguments.size());
    QString firstProblem;
    int nextArgument = 0;
    for (const Piece& piece : split(format)) {
        const QStringView written = QStringView(format).mid(piece.begin, piece.end - piece.begin);
        if (!piece.isSpecifier) {
            result.append(written);
            continue;
        }
        if (!piece.valid) {
            // Only the first problem is kept; it is logged once after the whole format is done,
            // while every faulty specifier stays in the result as written.
            if (firstProblem.isEmpty())
                firstProblem = QStringLiteral("%1 is not a known specifier").arg(written);
            result.append(written);
            continue;
        }
        // "%%" takes no argument and does not advance the counter.
        if (piece.conversion == u'%') {
            result.append(u'%');
            continue;
        }
        const int index = piece.position > 0 ? piece.position - 1 : nextArgument++;
        if (index >= arguments.size()) {
            if (firstProblem.isEmpty())
                firstProblem =
                    QStringLiteral("%1 has no argument (argument %2, %3 given)")
                        .arg(written, QString::number(index + 1), QString::number(arguments.size()));
            result.append(written);
            continue;
        }
        QString problem;
        const std::optional<QString> text = render(piece, arguments.at(index), &problem);
        if (!text) {
            if (firstProblem.isEmpty())
                firstProblem =
                    QStringLiteral("%1 (argument %2) %3").arg(written, QString::number(index + 1), problem);
            result.append(written);
            continue;
        }
        result.append(*text);
    }
    // The format and the problem go to printf as %s arguments, so a '%' inside them is printed,
    // not interpreted.
    if (!firstProblem.isEmpty())
        std::printf("[Localizer] The format \"%s\" does not fit its arguments: %s\n",
                    format.toUtf8().constData(), firstProblem.toUtf8().constData());
    return result;
}

QStringList StringFormat::argumentSignature(const QString& format)
{
    // Numbering starts at 1 here where format() counts indices from 0; both give the same argument
    // numbers.
    QList<std::pair<int, QChar>> used;
    QStringList malformed;
    int nextArgument = 1;
    for (const Piece& piece : split(format)) {
        // A valid "%%" takes no argument; a malformed piece is listed separately and keeps the
        // counter where it was.
        if (!piece.isSpecifier || (piece.valid && piece.conversion == u'%'))
            continue;
        if (!piece.valid) {
            malformed.append(QStringLiteral("?:") + format.mid(piece.begin, piece.end - piece.begin));
            continue;
        }
        const int number = piece.position > 0 ? piece.position : nextArgument++;
        used.append({number, kindOf(piece.conversion)});
    }
    // Sorting by number, then kind, puts equal pairs side by side for unique(); the same argument
    // used with two kinds stays twice: "%1$d %1$s" gives {"1:d", "1:s"}.
    std::sort(used.begin(), used.end());
    // An argument shown twice is still one argument.
    used.erase(std::unique(used.begin(), used.end()), used.end());
    QStringList signature;
    for (const auto& [number, kind] : used)
        signature.append(QString::number(number) + u':' + kind);
    // Malformed entries stay in the order they appear in the format, after all numbered ones.
    return signature + malformed;
}

} // namespace mv
