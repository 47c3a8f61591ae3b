#include "usage.h"

#include "country_suggestions.h"
#include "terminal_text.h"

std::string countryHint(const RangeTable &table, std::string_view country)
{
    std::vector<std::string> named;
    for (const CountrySuggestion &suggestion :
        similarCountries(table, country, CountryAliases::installed()))
        named.push_back(::quoted(suggestion.name) + " (" + terminalText(suggestion.label) + ")");
    return named.empty() ? "" : "did you mean " + listed(named) + "?";
}

namespace {

std::string rowsText(std::size_t rows)
{
    return groupedDigits(rows) + (rows == 1 ? " row" : " rows");
}

std::string noteOf(const CountryMatch &match, std::string_view typed, std::string_view tableName)
{
    if (match.kind == CountryMatch::Kind::Alias)
        return ::quoted(typed) + " is " + terminalText(match.code) + ", which "
            + std::string(tableName) + " calls " + ::quoted(match.country->name);
    if (!match.elsewhere)
        return "";
    std::string note = ::quoted(typed) + " matched the " + rowsText(match.rows)
        + (match.byLabel ? " labelled " + terminalText(typed) : " named " + ::quoted(typed)) + "; "
        + std::string(CountryAliases::looseCountry(typed)) + " is " + terminalText(match.code);
    if (match.country)
        return note + ": did you mean " + ::quoted(match.country->name) + " ("
            + terminalText(match.country->label) + ")?";
    return note + ", which no row of " + std::string(tableName) + " has";
}

} // namespace

TypedCountries matchTypedCountries(
    const RangeTable &table, const std::vector<std::string> &typed, std::string_view tableName)
{
    TypedCountries countries;
    for (const std::string &country : typed) {
        const CountryMatch match = matchCountry(table, country, CountryAliases::installed());
        const bool found = match.kind != CountryMatch::Kind::None;
        countries.queries.push_back(found ? match.query : country);
        countries.matched.push_back(found);
        countries.notes.push_back(noteOf(match, country, tableName));
    }
    return countries;
}

bool mayMeanAnother(std::string_view typed)
{
    return !CountryAliases::looseCountry(typed).empty();
}
