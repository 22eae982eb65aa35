/*
 * Checks how ZRTimeFormatter lays out a number of seconds as text, either with a total that picks
 * the layout or from the value alone, and how it reads a number back from text.
 */
#include "media/ZRTimeFormatter.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(TimeFormatter, LayoutByTotal)
{
    struct Case
    {
        int seconds;
        int total;
        const char* text;
    };
    // The total picks the layout: 300 and 599 give m:ss, 900 gives mm:ss, 3700 gives h:mm:ss and
    // 40000 gives hh:mm:ss.
    const Case cases[] = {
        {65, 300, "1:05"},
        {65, 900, "01:05"},
        {65, 3700, "0:01:05"},
        {65, 40000, "00:01:05"},
        {3725, 1800, "02:05"}, // an hour or more under a short total shows minutes mod 60
        {-75, 300, "-1:15"},
        {0, 0, "0:00"},
        {599, 599, "9:59"},
        {600, 600, "10:00"},
        {INT_MIN, 3600, "-596523:14:08"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZRTimeFormatter::timeStringFromInt(c.seconds, c.total), c.text)
            << c.seconds << " " << c.total;
}

TEST(TimeFormatter, LayoutByValue)
{
    struct Case
    {
        int seconds;
        const char* text;
    };
    // INT_MIN has the magnitude 2147483648 seconds, which is 596523 hours, 14 minutes and 8
    // seconds, so it is printed without overflowing; INT_MAX ends one second lower.
    const Case cases[] = {{-75, "-1:15"},           {0, "0:00"},           {599, "9:59"},
                          {600, "10:00"},           {3599, "59:59"},       {3725, "1:02:05"},
                          {36000, "10:00:00"},      {-36000, "-10:00:00"}, {INT_MIN, "-596523:14:08"},
                          {INT_MAX, "596523:14:07"}};
    for (const Case& c : cases)
        EXPECT_EQ(ZRTimeFormatter::stringForIntValue(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(ZRTimeFormatter().stringForObjectValue(QVariant(65)), "1:05");
}

TEST(TimeFormatter, ReadsTheLeadingNumber)
{
    const ZRTimeFormatter formatter;
    QVariant value;
    // Empty text and a null output pointer fail. Otherwise the leading number is read: "12:34"
    // gives 12, leading blanks are skipped, and text with no number still succeeds as 0.
    EXPECT_FALSE(formatter.getObjectValue(&value, QString()));
    EXPECT_FALSE(formatter.getObjectValue(nullptr, QStringLiteral("12")));
    ASSERT_TRUE(formatter.getObjectValue(&value, QStringLiteral("12:34")));
    EXPECT_DOUBLE_EQ(value.toDouble(), 12.0);
    ASSERT_TRUE(formatter.getObjectValue(&value, QStringLiteral(" 2.5 min")));
    EXPECT_DOUBLE_EQ(value.toDouble(), 2.5);
    ASSERT_TRUE(formatter.getObjectValue(&value, QStringLiteral("abc")));
    EXPECT_DOUBLE_EQ(value.toDouble(), 0.0);
}

} // namespace
