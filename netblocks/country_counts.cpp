#include "country_counts.h"

#include "cidr.h"
#include "country_catalogue.h"
#include "table_rows.h"

#include <algorithm>
#include <unordered_map>

namespace {

// The /64 networks an IPv6 interval touches, as an interval of network numbers.
Interval networks64(const Interval &interval)
{
    return { Family::Ipv6, interval.first >> 64, interval.last >> 64 };
}

struct Gathered
{
    std::size_t rows = 0;
    std::vector<Interval> ipv4;
    std::vector<Interval> ipv6;
};

void gather(Gathered &into, const RangeTable &table, std::size_t row)
{
    ++into.rows;
    const std::optional<Interval> interval = usableInterval(table, row);
    if (!interval)
        return;
    if (interval->family == Family::Ipv4)
        into.ipv4.push_back(*interval);
    else
        into.ipv6.push_back(networks64(*interval));
}

Uint128 distinct(std::vector<Interval> intervals)
{
    Uint128 count = 0;
    for (const Interval &interval : mergeIntervals(std::move(intervals)))
        count += addressCount(interval);
    return count;
}

CountryCounts countsOf(std::string_view name, Gathered gathered)
{
    static const CaptionSet captions;
    return { std::string(name), gathered.rows, distinct(std::move(gathered.ipv4)),
        distinct(std::move(gathered.ipv6)), captions.contains(name) };
}

} // namespace

CountryCounts countryCounts(const RangeTable &table, std::string_view name)
{
    Gathered gathered;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        if (table.location1(row) == name)
            gather(gathered, table, row);
    return countsOf(name, std::move(gathered));
}

TableCounts allCountryCounts(const RangeTable &table)
{
    std::unordered_map<std::string_view, Gathered> byName;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        gather(byName[table.location1(row)], table, row);
    TableCounts counts;
    Gathered all;
    counts.countries.reserve(byName.size());
    for (auto &[name, gathered] : byName) {
        all.rows += gathered.rows;
        all.ipv4.insert(all.ipv4.end(), gathered.ipv4.begin(), gathered.ipv4.end());
        all.ipv6.insert(all.ipv6.end(), gathered.ipv6.begin(), gathered.ipv6.end());
        counts.countries.push_back(countsOf(name, std::move(gathered)));
    }
    std::sort(counts.countries.begin(), counts.countries.end(),
        [](const CountryCounts &a, const CountryCounts &b) {
            if (a.ipv4 != b.ipv4)
                return a.ipv4 > b.ipv4;
            return a.name < b.name;
        });
    counts.total = countsOf("total", std::move(all));
    counts.total.button = false;
    return counts;
}

std::string decimalText(Uint128 value)
{
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return { digits.rbegin(), digits.rend() };
}

std::string groupedText(Uint128 value)
{
    const std::string digits = decimalText(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}
