/*
 * Builds random strings from kernel randomness: randomWord fills 32 bits from getrandom, uniform
 * turns a word into an alphabet index without bias, and randomString draws the first character
 * from one alphabet and the rest from another.
 */
#include "base/MVStringAdditions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace {

std::uint32_t randomWord()
{
    std::uint32_t word = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&word);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, or fail with EINTR; in both cases the loop
    // asks again for the bytes still missing.
    while (filled < sizeof word) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof word - filled, 0);
        if (got > 0) {
            filled += std::size_t(got);
        } else if (got < 0 && errno != EINTR) {
            // No getrandom(): the standard library's device reads the same kernel source.
            static thread_local std::random_device device;
            return device();
        }
    }
    return word;
}

// Uniform in [0, bound): words below 2^32 mod bound are drawn again, so that no value is favoured.
std::uint32_t uniform(std::uint32_t bound)
{
    // 2^32 mod bound, computed in 32-bit unsigned arithmetic: for bound 10 it is 6, so words 0 to
    // 5 are drawn again; for bound 9 it is 4; for bound 16 it is 0, so no word is drawn again.
    const std::uint32_t rejectBelow = (0u - bound) % bound;
    for (;;) {
        const std::uint32_t word = randomWord();
        if (word >= rejectBelow)
            return word % bound;
    }
}

QString randomString(int n, QLatin1String firstAlphabet, QLatin1String alphabet)
{
    QString result;
    if (n <= 0)
        return result;
    result.reserve(n);
    result.append(firstAlphabet.at(uniform(std::uint32_t(firstAlphabet.size()))));
    for (int i = 1; i < n; ++i)
        result.append(alphabet.at(uniform(std::uint32_t(alphabet.size()))));
    return result;
}

} // namespace

QString MVStringAdditions::randomStringWithLength(int n)
{
    const QLatin1String hex("abcdef0123456789");
    return randomString(n, hex, hex);
}

QString MVStringAdditions::randomStringWithNumberOfDigits(int n)
{
    return randomString(n, QLatin1String("123456789"), QLatin1String("0123456789"));
}
