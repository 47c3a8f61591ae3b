/*
 * Builds phrases for messages: countryHint formats each similar country and joins them through
 * listed, or gives an empty string when there are none.
 */
#include "usage.h"

#include "country_suggestions.h"
#include "terminal_text.h"

// "a", "a or b", "a, b or c"
std::string listed(const std::vector<std::string> &items)
{
    std::string text;
    // The first item is tested before the last, so a single item gets no separator.
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
    return text;
}

std::string countryHint(const RangeTable &table, std::string_view country)
{
    std::vector<std::string> named;
    for (const CountrySuggestion &suggestion : similarCountries(table, country))
        named.push_back(::quoted(suggestion.name) + " (" + terminalText(suggestion.label) + ")");
    return named.empty() ? "" : "did you mean " + listed(named) + "?";
}
