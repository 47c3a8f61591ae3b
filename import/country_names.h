#pragma once

#include "country_aliases.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Country names for codes: the viewer's button caption where a button stands for the code, then
// the ISO 3166 English name, then the table's own name, then the code itself.
class CountryNames final
{
public:
    // iso_3166-1.json of Debian's iso-codes; throws std::runtime_error when it cannot be read.
    static CountryNames fromIsoCodes(const std::filesystem::path &json);
    static CountryNames fromIsoCodesText(std::string_view json);

    std::string nameFor(std::string_view code, std::string_view ownName) const;

private:
    static CountryNames fromIsoCountries(const std::vector<IsoCountry> &countries);

    std::map<std::string, std::string, std::less<>> m_isoNames;
};
