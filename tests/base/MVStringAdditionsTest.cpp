/*
 * Checks two random-string generators: one gives lowercase hexadecimal text of a requested length,
 * the other gives decimal digits whose first digit is never zero. The first test checks lengths
 * and the alphabet of each character. The second draws many strings to see that every allowed
 * character turns up.
 */
#include "base/MVStringAdditions.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

TEST(MVStringAdditionsTest, LengthsAndAlphabets)
{
    struct Case
    {
        int n;
        int expectedLength;
    };
    // A negative count must give an empty string rather than fail, so -5 maps to length 0.
    const Case cases[] = {{-5, 0}, {0, 0}, {1, 1}, {16, 16}, {200, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const QString hex = MVStringAdditions::randomStringWithLength(c.n);
        const QString digits = MVStringAdditions::randomStringWithNumberOfDigits(c.n);
        EXPECT_EQ(hex.size(), c.expectedLength);
        EXPECT_EQ(digits.size(), c.expectedLength);
        for (QChar ch : hex)
            EXPECT_TRUE(QStringLiteral("abcdef0123456789").contains(ch)) << ch.toLatin1();
        for (QChar ch : digits)
            EXPECT_TRUE(ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) << ch.toLatin1();
    }
}

TEST(MVStringAdditionsTest, EveryCharacterOfTheAlphabetIsDrawn)
{
    QSet<QChar> hexSeen;
    QSet<QChar> firstDigits;
    QSet<QChar> laterDigits;
    for (int run = 0; run < 1000; ++run) {
        for (QChar ch : MVStringAdditions::randomStringWithLength(4))
            hexSeen.insert(ch);
        const QString one = MVStringAdditions::randomStringWithNumberOfDigits(1);
        ASSERT_NE(one, QStringLiteral("0")); // a one-digit number is never 0
        firstDigits.insert(one.at(0));
        const QString three = MVStringAdditions::randomStringWithNumberOfDigits(3);
        ASSERT_NE(three.at(0), QLatin1Char('0'));
        // Only positions after the first feed this set, because the leading digit comes from 1-9
        // and is counted in firstDigits.
        laterDigits.insert(three.at(1));
        laterDigits.insert(three.at(2));
    }
    // With 1000 draws, missing a character by chance is far less likely than one in 10^40.
    EXPECT_EQ(hexSeen.size(), 16);
    EXPECT_EQ(firstDigits.size(), 9);
    EXPECT_EQ(laterDigits.size(), 10);
}

} // namespace
