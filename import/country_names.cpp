/*
 * Builds a map from country codes to names out of the ISO 3166 JSON list and answers name lookups
 * from it. Loading either fills the map or throws, and nameFor then tries its sources in turn
 * without changing anything.
 */
#include "country_names.h"

#include "country_catalogue.h"
#include "imported_rows.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string upper(std::string text)
{
    // Changes ASCII letters only, whatever the locale.
    for (char &c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

} // namespace

CountryNames CountryNames::fromIsoCodes(const std::filesystem::path &json)
{
    std::ifstream in(json, std::ios::binary);
    std::ostringstream bytes;
    // Inserting an empty stream buffer sets the fail bit, so an empty file is refused here too.
    if (!in || !(bytes << in.rdbuf()))
        throw std::runtime_error("the ISO 3166 list " + json.string() + " cannot be read");
    return fromIsoCodesText(bytes.str());
}

CountryNames CountryNames::fromIsoCodesText(std::string_view json)
{
    CountryNames names;
    // A syntax error, a missing key and a wrong type all reach the catch below as JSON exceptions;
    // the control character error passes it by.
    try {
        const auto document = nlohmann::json::parse(json);
        for (const auto &country : document.at("3166-1")) {
            // common_name is the short form ("Taiwan"); name the formal one.
            const auto &name
                = country.contains("common_name") ? country.at("common_name") : country.at("name");
            const std::string text = name.get<std::string>();
            if (holdsControlCharacter(text))
                throw std::runtime_error("the ISO 3166 list names a country with a control "
                                         "character");
            // emplace keeps the first name if a code comes twice.
            names.m_isoNames.emplace(upper(country.at("alpha_2").get<std::string>()), text);
        }
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error(std::string("the ISO 3166 list cannot be read: ") + error.what());
    }
    return names;
}

std::string CountryNames::nameFor(std::string_view code, std::string_view ownName) const
{
    if (const CountryEntry *entry = CountryCatalogue::findByCode(code))
        return std::string(entry->caption);
    // Keys are upper case and the comparison is exact, so "de" would not find "DE".
    if (const auto iso = m_isoNames.find(code); iso != m_isoNames.end())
        return iso->second;
    return std::string(ownName.empty() ? code : ownName);
}
