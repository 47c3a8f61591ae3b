#include "country_names.h"

#include "country_catalogue.h"
#include "imported_rows.h"

#include <stdexcept>

CountryNames CountryNames::fromIsoCodes(const std::filesystem::path &json)
{
    return fromIsoCountries(readIsoCountries(json));
}

CountryNames CountryNames::fromIsoCodesText(std::string_view json)
{
    return fromIsoCountries(isoCountriesFromText(json));
}

CountryNames CountryNames::fromIsoCountries(const std::vector<IsoCountry> &countries)
{
    CountryNames names;
    for (const IsoCountry &country : countries) {
        // common_name is the short form ("Taiwan"); name the formal one.
        const std::string &text = country.commonName.empty() ? country.name : country.commonName;
        if (holdsControlCharacter(text))
            throw std::runtime_error("the ISO 3166 list names a country with a control "
                                     "character");
        names.m_isoNames.emplace(country.code, text);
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
