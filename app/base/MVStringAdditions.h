#pragma once

#include <QString>

// Random strings for identifiers and pairing, drawn from the kernel's random source.
class MVStringAdditions
{
public:
    // n characters, each drawn uniformly and independently from "abcdef0123456789"; empty for
    // n <= 0.
    static QString randomStringWithLength(int n);

    // n decimal digits, the first from "123456789" and the others from "0123456789", so that the
    // number has exactly n digits; empty for n <= 0.
    static QString randomStringWithNumberOfDigits(int n);
};
