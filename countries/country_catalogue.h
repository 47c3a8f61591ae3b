#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The continents, each a captioned frame of the main window.
enum class CountryGroup { America, Asia, Europe, Africa, Australia };

struct CountryEntry
{
    std::int16_t index;
    std::string_view caption; // exactly as the country field of the address file must hold it
    CountryGroup group;
    // Inside the group's frame, in twips (1/1440 inch, 15 to a pixel at 96 dots per inch), as
    // the window's layout was drawn.
    int left, top;
    // ISO 3166 alpha-2 code, upper case. Serbia and Montenegro keeps "CS", the code it held
    // from 2003 to 2006 and that registries' tables still carry.
    std::string_view code;
};

class CountryCatalogue final
{
public:
    static constexpr int buttonWidth = 1575;
    static constexpr int buttonHeight = 495;

    static constexpr std::size_t entryCount() { return 60; }
    static std::string_view caption(std::size_t index);
    // Indexed by Index: entries()[i].index == i.
    static std::span<const CountryEntry> entries();
    // The entry whose button stands for an ISO code, compared without regard to case.
    static const CountryEntry *findByCode(std::string_view code);
};

// Answers whether a country name is some entry's caption, without comparing it with all sixty.
class CaptionSet final
{
public:
    CaptionSet();
    bool contains(std::string_view name) const;

private:
    static std::size_t bucketOf(std::string_view name);

    struct Bucket
    {
        std::array<std::string_view, 4> captions {};
        std::size_t count = 0;
    };
    std::array<Bucket, 256> m_buckets {};
};
