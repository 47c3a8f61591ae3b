#include "country_aliases.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

struct LooseName
{
    std::string_view text;
    std::string_view code;
    std::string_view country; // as a sentence names it
};

// The common English names that ISO 3166 does not give, each for one code; ISO already has
// "South Korea", "North Korea", "Czech Republic", "Türkiye", "Iran", "Syria", "Vietnam", "Laos",
// "Bolivia", "Venezuela", "Tanzania", "Moldova" and "Taiwan".
constexpr auto looseNames = std::to_array<LooseName>({
    { "UK", "GB", "the United Kingdom" },
    { "Great Britain", "GB", "the United Kingdom" },
    { "Britain", "GB", "the United Kingdom" },
    { "Holland", "NL", "the Netherlands" },
    { "The Netherlands", "NL", "the Netherlands" },
    { "Russia", "RU", "Russia" },
    { "Ivory Coast", "CI", "Côte d'Ivoire" },
    { "Macedonia", "MK", "North Macedonia" },
    { "Turkey", "TR", "Türkiye" },
    { "Palestine", "PS", "Palestine" },
    { "Vatican", "VA", "the Holy See" },
    { "Vatican City", "VA", "the Holy See" },
    { "Holy See", "VA", "the Holy See" },
    { "Burma", "MM", "Myanmar" },
    { "Swaziland", "SZ", "Eswatini" },
    { "Cape Verde", "CV", "Cabo Verde" },
    { "East Timor", "TL", "Timor-Leste" },
    { "Brunei", "BN", "Brunei" },
    { "Micronesia", "FM", "Micronesia" },
    { "Macau", "MO", "Macao" },
    { "DR Congo", "CD", "the Democratic Republic of the Congo" },
    { "Congo-Kinshasa", "CD", "the Democratic Republic of the Congo" },
    { "Congo-Brazzaville", "CG", "the Republic of the Congo" },
    { "The Gambia", "GM", "the Gambia" },
    { "The Bahamas", "BS", "the Bahamas" },
    { "Kosovo", "XK", "Kosovo" },
});

char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string loweredText(std::string_view text)
{
    std::string low(text);
    std::transform(low.begin(), low.end(), low.begin(), lowered);
    return low;
}

std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string textField(const nlohmann::json &country, const char *field)
{
    return country.contains(field) ? country.at(field).get<std::string>() : std::string();
}

} // namespace

std::vector<IsoCountry> readIsoCountries(const std::filesystem::path &json)
{
    std::ifstream in(json, std::ios::binary);
    std::ostringstream bytes;
    if (!in || !(bytes << in.rdbuf()))
        throw std::runtime_error("the ISO 3166 list " + json.string() + " cannot be read");
    return isoCountriesFromText(bytes.str());
}

std::vector<IsoCountry> isoCountriesFromText(std::string_view json)
{
    std::vector<IsoCountry> countries;
    try {
        const auto document = nlohmann::json::parse(json);
        for (const auto &country : document.at("3166-1")) {
            IsoCountry read { upper(country.at("alpha_2").get<std::string>()),
                upper(textField(country, "alpha_3")), textField(country, "name"),
                textField(country, "official_name"), textField(country, "common_name") };
            if (read.name.empty() && read.commonName.empty())
                throw std::runtime_error("the ISO 3166 list holds a country without a name");
            countries.push_back(std::move(read));
        }
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error(std::string("the ISO 3166 list cannot be read: ") + error.what());
    }
    return countries;
}

CountryAliases::CountryAliases(const std::vector<IsoCountry> &iso)
{
    for (const IsoCountry &country : iso) {
        for (const std::string *text :
            { &country.name, &country.officialName, &country.commonName, &country.alpha3 })
            add(*text, country.code);
    }
    for (const LooseName &loose : looseNames)
        add(loose.text, loose.code);
}

const CountryAliases &CountryAliases::installed()
{
    static const CountryAliases aliases = [] {
        try {
            return CountryAliases(readIsoCountries(isoCodesPath));
        } catch (const std::runtime_error &) {
            return CountryAliases(std::vector<IsoCountry> {});
        }
    }();
    return aliases;
}

void CountryAliases::add(std::string_view text, std::string_view code)
{
    // The first code a name is given keeps it: ISO's own names come before the English ones.
    if (text.empty() || !m_byLowered.emplace(loweredText(text), m_aliases.size()).second)
        return;
    m_aliases.push_back({ std::string(text), std::string(code) });
}

const CountryAliases::Alias *CountryAliases::find(std::string_view typed) const
{
    const auto at = m_byLowered.find(loweredText(typed));
    return at == m_byLowered.end() ? nullptr : &m_aliases[at->second];
}

std::string_view CountryAliases::looseCountry(std::string_view typed)
{
    const std::string low = loweredText(typed);
    const auto at = std::find_if(looseNames.begin(), looseNames.end(),
        [&low](const LooseName &loose) { return loweredText(loose.text) == low; });
    return at == looseNames.end() ? std::string_view() : at->country;
}
