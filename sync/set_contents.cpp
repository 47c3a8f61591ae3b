#include "set_contents.h"

#include <charconv>

namespace {

long double countOf(const Interval &interval)
{
    return static_cast<long double>(interval.last - interval.first) + 1;
}

long double countOf(const std::vector<Interval> &intervals)
{
    long double count = 0;
    for (const Interval &interval : intervals)
        count += countOf(interval);
    return count;
}

// a less b: both disjoint and sorted, as mergeIntervals makes them.
std::vector<Interval> subtract(const std::vector<Interval> &a, const std::vector<Interval> &b)
{
    std::vector<Interval> result;
    std::size_t j = 0;
    for (Interval piece : a) {
        while (j < b.size()
            && (b[j].family < piece.family
                || (b[j].family == piece.family && b[j].last < piece.first)))
            ++j;
        bool whole = true;
        for (std::size_t k = j;
             k < b.size() && b[k].family == piece.family && b[k].first <= piece.last; ++k) {
            if (b[k].first > piece.first)
                result.push_back({ piece.family, piece.first, b[k].first - 1 });
            if (b[k].last >= piece.last) {
                whole = false;
                break;
            }
            piece.first = b[k].last + 1;
        }
        if (whole)
            result.push_back(piece);
    }
    return result;
}

std::vector<Interval> ofFamily(std::vector<Interval> intervals, Family family)
{
    std::erase_if(intervals, [family](const Interval &i) { return i.family != family; });
    return intervals;
}

} // namespace

Result<Interval> exceptionInterval(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    const std::optional<Address> first = parseAddress(address);
    if (!first)
        return Failure { .reason = "the address " + addressProblem(address),
            .place = { .word = std::string(text) } };
    const unsigned bits = addressBits(first->family);
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error]
            = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
            || prefix > bits)
            return Failure { .reason = "the prefix length must be 0 to " + std::to_string(bits),
                .place = { .word = std::string(text) } };
    }
    const Interval interval = blockInterval({ *first, prefix });
    if (interval.first != first->value)
        return Failure { .reason = "host bits are set; the block is "
                + formatBlock({ { first->family, interval.first }, prefix }),
            .place = { .word = std::string(text) } };
    // lookup answers for ::ffff:a.b.c.d as for a.b.c.d, and a packet from such an address is
    // matched as IPv4, so a block of them excepts those IPv4 addresses.
    if (const Address v4 = unmapped(*first); v4.family == Family::Ipv4 && prefix >= 96)
        return blockInterval({ v4, prefix - 96 });
    return interval;
}

std::vector<Interval> loopbackIntervals()
{
    return { { Family::Ipv4, 0x7f000000, 0x7fffffff }, { Family::Ipv6, 1, 1 } };
}

std::vector<Block> setBlocks(
    const std::vector<Interval> &wanted, const std::vector<Interval> &exceptions, Family family)
{
    std::vector<Interval> out = ofFamily(exceptions, family);
    const std::vector<Interval> loopback = ofFamily(loopbackIntervals(), family);
    out.insert(out.end(), loopback.begin(), loopback.end());
    return cidrBlocks(subtract(mergeIntervals(ofFamily(wanted, family)), mergeIntervals(out)));
}

double SetChange::share() const
{
    if (addressesBefore == 0)
        return 0;
    return static_cast<double>(addressesChanged / addressesBefore);
}

bool SetChange::over(double maxShare) const
{
    if (addressesBefore > 0 && addressesAfter == 0)
        return true;
    // A limit of all its addresses is one on no growth: a set may grow many times over.
    return maxShare < 1 && share() > maxShare;
}

SetChange compareSets(const std::vector<Interval> &now, const std::vector<Block> &after)
{
    std::vector<Interval> next;
    next.reserve(after.size());
    for (const Block &block : after)
        next.push_back(blockInterval(block));
    const std::vector<Interval> before = mergeIntervals(now);
    next = mergeIntervals(std::move(next));
    SetChange change;
    change.elementsBefore = now.size();
    change.elementsAfter = after.size();
    change.addressesBefore = countOf(before);
    change.addressesAfter = countOf(next);
    change.addressesChanged = countOf(subtract(before, next)) + countOf(subtract(next, before));
    return change;
}
