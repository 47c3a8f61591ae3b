/*
 * Checks the block scanner and findBytes against slow, plain counterparts: a byte-by-byte look and
 * std::string_view::find. Random texts come from small alphabets and fixed seeds, so the bytes of
 * interest are frequent and a run can be repeated. Both position helpers return ascending offsets,
 * which lets the first test compare their vectors directly.
 */
#include "special_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A separator counts at its space and a line end counts once, at its first byte: "a -b\r\n" gives
// 1 and 4, but not 5.
std::vector<std::size_t> naivePositions(const std::string &text)
{
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        const bool separator = text[i] == ' ' && (next == '-' || next == '#');
        const bool end = text[i] == '\r' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
        if (separator || end)
            positions.push_back(i);
    }
    return positions;
}

std::vector<std::size_t> scannedPositions(const std::string &text)
{
    const SpecialBytes scanner(text.data(), text.size());
    std::vector<std::size_t> positions;
    for (std::size_t block = 0; block < text.size(); block += 64) {
        // Bit n stands for offset block + n. mask &= mask - 1 clears the lowest set bit, and the
        // test for zero keeps __builtin_ctzll from its undefined case.
        for (std::uint64_t mask = scanner.mask(block); mask != 0; mask &= mask - 1)
            positions.push_back(block + static_cast<std::size_t>(__builtin_ctzll(mask)));
    }
    return positions;
}

TEST(SpecialBytes, FindsWhatAByteByByteLookFinds)
{
    // Dense in the bytes that matter, with runs across the 16-, 32- and 64-byte seams.
    const std::string alphabet = " -#\r\na";
    std::mt19937 random(7);
    for (std::size_t length : { 0, 1, 2, 63, 64, 65, 66, 127, 128, 129, 1000 }) {
        for (int round = 0; round < 20; ++round) {
            std::string text;
            for (std::size_t i = 0; i < length; ++i)
                text += alphabet[random() % alphabet.size()];
            ASSERT_EQ(scannedPositions(text), naivePositions(text)) << testing::PrintToString(text);
        }
    }
}

// Needles of every length against texts of few bytes, so that partial matches abound, from
// every start, across the seams of the blocks tried at once.
TEST(FindBytes, FindsWhatStringFindFinds)
{
    const std::string alphabet = "Gerany";
    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (std::size_t i = random() % 300; i > 0; --i)
            text += alphabet[random() % alphabet.size()];
        std::string needle;
        // Length 0 to 7 from the first three letters only, so the empty needle is tried too.
        for (std::size_t i = random() % 8; i > 0; --i)
            needle += alphabet[random() % 3];
        // Goes one start beyond the end, where even an empty needle gives npos.
        for (std::size_t from = 0; from <= text.size() + 1; ++from)
            ASSERT_EQ(findBytes(text, needle, from), std::string_view(text).find(needle, from))
                << testing::PrintToString(text) << ' ' << needle << ' ' << from;
    }
}

TEST(FindBytes, FindsANeedleAtTheVeryEndOfALargeText)
{
    std::string text(100'000, 'G');
    text.append("Germany");
    EXPECT_EQ(findBytes(text, "Germany"), 100'000u);
    EXPECT_EQ(findBytes(text, "Germanyy"), std::string_view::npos);
    EXPECT_EQ(findBytes(std::string_view(), "Germany"), std::string_view::npos);
    const std::string longNeedle = std::string(40, 'G') + "e";
    // The only e is at 100,001, so the 40 letters before it start at 99,961.
    EXPECT_EQ(findBytes(text, longNeedle), 100'001u - 40);
}

} // namespace
