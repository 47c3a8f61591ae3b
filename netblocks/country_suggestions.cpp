#include "country_suggestions.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace {

char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return lowered(x) == lowered(y);
    });
}

// A name of the table, with how many rows carry it under each label.
struct NameSeen
{
    std::string_view name;
    std::vector<std::pair<std::string_view, std::size_t>> labels; // in order of first row

    // Counts a row's label; a new one only while fewer than most are kept.
    void count(std::string_view label, std::size_t most)
    {
        const auto at = std::find_if(labels.begin(), labels.end(),
            [label](const auto &seen) { return seen.first == label; });
        if (at != labels.end())
            ++at->second;
        else if (labels.size() < most)
            labels.emplace_back(label, 1);
    }
    std::string_view mainLabel() const
    {
        return std::max_element(labels.begin(), labels.end(), [](const auto &a, const auto &b) {
            return a.second < b.second;
        })->first;
    }
    // The label that equals country without regard to case, or nothing.
    const std::string_view *labelLike(std::string_view country) const
    {
        const auto at = std::find_if(labels.begin(), labels.end(),
            [country](const auto &seen) { return equalIgnoringCase(seen.first, country); });
        return at == labels.end() ? nullptr : &at->first;
    }
};

// The names in order of their first row, each with its first few labels: a hostile table of
// one name with a label per row must not make the look at each row long.
std::vector<NameSeen> namesOf(const RangeTable &table)
{
    constexpr std::size_t labelsKept = 8;
    std::vector<NameSeen> names;
    std::unordered_map<std::string_view, std::size_t> at;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const auto [place, added] = at.emplace(table.location1(row), names.size());
        if (added)
            names.push_back({ table.location1(row), {} });
        names[place->second].count(table.location2(row), labelsKept);
    }
    return names;
}

} // namespace

std::size_t nearEnough(std::size_t length)
{
    if (length <= 3)
        return 0;
    return length <= 6 ? 1 : 2;
}

std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit)
{
    const std::size_t beyond = limit + 1;
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit)
        return beyond;
    // Three rows of the table of distances, each filled only within limit of the diagonal and
    // fenced by a cell of beyond on each side, so no cell outside the band is ever read.
    const std::size_t width = b.size() + 2;
    std::vector<std::size_t> before(width, beyond), previous(width, beyond), current(width, beyond);
    for (std::size_t j = 0; j <= std::min(b.size(), limit); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        const std::size_t from = i > limit ? i - limit : 0;
        const std::size_t to = std::min(b.size(), i + limit);
        if (from > 0)
            current[from - 1] = beyond;
        current[to + 1] = beyond;
        std::size_t best = beyond;
        for (std::size_t j = from; j <= to; ++j) {
            std::size_t cost = previous[j] + 1;
            if (j == 0) {
                cost = i;
            } else {
                const bool same = lowered(a[i - 1]) == lowered(b[j - 1]);
                cost = std::min({ cost, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1) });
                if (i > 1 && j > 1 && lowered(a[i - 1]) == lowered(b[j - 2])
                    && lowered(a[i - 2]) == lowered(b[j - 1]))
                    cost = std::min(cost, before[j - 2] + 1);
            }
            current[j] = std::min(cost, beyond);
            best = std::min(best, current[j]);
        }
        if (best > limit)
            return beyond;
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::vector<CountrySuggestion> similarCountries(const RangeTable &table, std::string_view country)
{
    const std::vector<NameSeen> names = namesOf(table);
    std::vector<CountrySuggestion> found;
    const auto suggest = [&found](const NameSeen &seen, std::string_view label) {
        if (found.size() < mostSuggestions)
            found.push_back({ std::string(seen.name), std::string(label) });
    };
    for (const NameSeen &seen : names) {
        if (equalIgnoringCase(seen.name, country))
            suggest(seen, seen.mainLabel());
        else if (const std::string_view *label = seen.labelLike(country))
            suggest(seen, *label);
    }
    if (!found.empty())
        return found;
    // Nobody mistypes a name this long; it would only make each comparison longer.
    constexpr std::size_t longestTyped = 256;
    const std::size_t limit = nearEnough(country.size());
    if (limit == 0 || country.size() > longestTyped)
        return found;
    std::size_t nearest = limit;
    std::vector<std::pair<std::size_t, const NameSeen *>> close;
    for (const NameSeen &seen : names) {
        const std::size_t distance = editDistance(seen.name, country, nearest);
        if (distance > nearest)
            continue;
        nearest = distance;
        close.emplace_back(distance, &seen);
    }
    for (const auto &[distance, seen] : close)
        if (distance == nearest)
            suggest(*seen, seen->mainLabel());
    if (!found.empty())
        return found;
    // "Bosnia" for "Bosnia and Herzegovina": the first word or words of a longer name.
    for (const NameSeen &seen : names)
        if (seen.name.size() > country.size() && seen.name[country.size()] == ' '
            && equalIgnoringCase(seen.name.substr(0, country.size()), country))
            suggest(seen, seen.mainLabel());
    return found;
}
