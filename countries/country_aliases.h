#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One country of ISO 3166-1 as Debian's iso-codes lists it; a name it lacks is empty.
struct IsoCountry
{
    std::string code; // alpha-2, upper case
    std::string alpha3;
    std::string name;
    std::string officialName;
    std::string commonName;
};

inline constexpr std::string_view isoCodesPath = "/usr/share/iso-codes/json/iso_3166-1.json";

// iso_3166-1.json of iso-codes; both throw std::runtime_error when it cannot be read.
std::vector<IsoCountry> readIsoCountries(const std::filesystem::path &json);
std::vector<IsoCountry> isoCountriesFromText(std::string_view json);

// The names people type for a country that a table may call otherwise: ISO 3166's name,
// official name, common name and alpha-3 code for each code, and the few English names ISO
// lacks ("UK", "Holland", "Russia"). Compared without regard to ASCII case.
class CountryAliases final
{
public:
    struct Alias
    {
        std::string text;
        std::string code;
    };

    CountryAliases() = default;
    explicit CountryAliases(const std::vector<IsoCountry> &iso);

    // From the installed iso-codes; with only the English names when its list cannot be read.
    static const CountryAliases &installed();

    // The alias that typed is, or nullptr.
    const Alias *find(std::string_view typed) const;
    std::span<const Alias> all() const { return m_aliases; }
    // When typed is one of the English names ISO lacks, which are short or loose forms that a
    // table may also hold for something else (Tor's has a stray label UK): its country as a
    // sentence names it ("the United Kingdom"); otherwise "".
    static std::string_view looseCountry(std::string_view typed);

private:
    void add(std::string_view text, std::string_view code);

    std::vector<Alias> m_aliases;
    std::unordered_map<std::string, std::size_t> m_byLowered;
};
