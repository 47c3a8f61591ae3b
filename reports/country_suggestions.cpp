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
    static const CountryAliases none;
    return similarCountries(table, country, none);
}

std::vector<CountrySuggestion> similarCountries(
    const RangeTable &table, std::string_view country, const CountryAliases &aliases)
{
    const std::vector<NameSeen> names = namesOf(table);
    std::vector<CountrySuggestion> found;
    const auto suggest = [&found](const NameSeen &seen, std::string_view label) {
        const CountrySuggestion suggestion { std::string(seen.name), std::string(label) };
        if (found.size() < mostSuggestions
            && std::find(found.begin(), found.end(), suggestion) == found.end())
            found.push_back(suggestion);
    };
    for (const NameSeen &seen : names) {
        if (equalIgnoringCase(seen.name, country))
            suggest(seen, seen.mainLabel());
        else if (const std::string_view *label = seen.labelLike(country))
            suggest(seen, *label);
    }
    if (!found.empty())
        return found;
    // The table's country for each code that labels one of its names' rows.
    std::unordered_map<std::string_view, const NameSeen *> byCode;
    for (const NameSeen &seen : names)
        for (const auto &[label, rows] : seen.labels)
            byCode.emplace(label, &seen);
    // A name that is an alias stands for its own country, which the table may lack; any other
    // name close to it is another country.
    if (const CountryAliases::Alias *alias = aliases.find(country)) {
        if (const auto at = byCode.find(alias->code); at != byCode.end())
            suggest(*at->second, alias->code);
        return found;
    }
    // What a name may be near: the table's names, and each alias of a code the table has.
    struct Candidate
    {
        std::string_view text;
        const NameSeen *seen;
        std::string_view label;
    };
    std::vector<Candidate> candidates;
    for (const NameSeen &seen : names)
        candidates.push_back({ seen.name, &seen, seen.mainLabel() });
    for (const CountryAliases::Alias &alias : aliases.all())
        if (const auto at = byCode.find(alias.code); at != byCode.end())
            candidates.push_back({ alias.text, at->second, alias.code });
    // In the table's order, whichever text of theirs was near.
    const auto suggestInOrder = [&](std::vector<const Candidate *> chosen) {
        std::stable_sort(chosen.begin(), chosen.end(),
            [](const Candidate *a, const Candidate *b) { return a->seen < b->seen; });
        for (const Candidate *candidate : chosen)
            suggest(*candidate->seen, candidate->label);
    };
    // Nobody mistypes a name this long; it would only make each comparison longer.
    constexpr std::size_t longestTyped = 256;
    const std::size_t limit = nearEnough(country.size());
    if (limit == 0 || country.size() > longestTyped)
        return found;
    std::size_t nearest = limit;
    std::vector<std::pair<std::size_t, const Candidate *>> close;
    for (const Candidate &candidate : candidates) {
        const std::size_t distance = editDistance(candidate.text, country, nearest);
        if (distance > nearest)
            continue;
        nearest = distance;
        close.emplace_back(distance, &candidate);
    }
    std::vector<const Candidate *> nearestOnes;
    for (const auto &[distance, candidate] : close)
        if (distance == nearest)
            nearestOnes.push_back(candidate);
    suggestInOrder(nearestOnes);
    if (!found.empty())
        return found;
    // "Bosnia" for "Bosnia and Herzegovina": the first word or words of a longer name.
    std::vector<const Candidate *> starting;
    for (const Candidate &candidate : candidates)
        if (candidate.text.size() > country.size() && candidate.text[country.size()] == ' '
            && equalIgnoringCase(candidate.text.substr(0, country.size()), country))
            starting.push_back(&candidate);
    suggestInOrder(starting);
    return found;
}

CountryMatch matchCountry(
    const RangeTable &table, std::string_view typed, const CountryAliases &aliases)
{
    CountryMatch match;
    const CountryAliases::Alias *alias = aliases.find(typed);
    if (alias)
        match.code = alias->code;
    const std::string_view code = match.code;
    bool codeAmongMatched = false;
    bool allByLabel = true;
    // The names of the rows labelled code, counted, in order of their first row.
    std::vector<std::pair<std::string_view, std::size_t>> codeNames;
    std::unordered_map<std::string_view, std::size_t> codeNameAt;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const std::string_view name = table.location1(row);
        const std::string_view label = table.location2(row);
        if (name == typed || label == typed) {
            ++match.rows;
            codeAmongMatched = codeAmongMatched || (!code.empty() && label == code);
            allByLabel = allByLabel && label == typed;
        }
        if (!code.empty() && label == code) {
            const auto [at, added] = codeNameAt.emplace(name, codeNames.size());
            if (added)
                codeNames.emplace_back(name, 0);
            ++codeNames[at->second].second;
        }
    }
    std::optional<CountrySuggestion> codeCountry;
    if (!codeNames.empty()) {
        const auto most = std::max_element(codeNames.begin(), codeNames.end(),
            [](const auto &a, const auto &b) { return a.second < b.second; });
        codeCountry = CountrySuggestion { std::string(most->first), match.code };
    }
    if (match.rows > 0) {
        match.kind = CountryMatch::Kind::Exact;
        match.query = std::string(typed);
        match.byLabel = allByLabel;
        // A table that holds one of ISO's own names means that country by it; only the loose
        // English names ("UK") are also stray labels of tables.
        match.elsewhere = alias && !CountryAliases::looseCountry(typed).empty() && code != typed
            && !codeAmongMatched;
        if (match.elsewhere)
            match.country = codeCountry;
        return match;
    }
    if (codeCountry) {
        match.kind = CountryMatch::Kind::Alias;
        match.query = match.code;
        for (const auto &[name, rows] : codeNames)
            match.rows += rows;
        match.country = codeCountry;
    }
    return match;
}
