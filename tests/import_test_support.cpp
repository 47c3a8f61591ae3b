/*
 * Turns the text of an address file back into numeric intervals per country, with inet_pton and
 * plain string searches, so that tests can compare sets of addresses and not only text.
 * countrySets splits the lines, has number read both ends and lets joined merge them;
 * runImportCaptured runs an import with its two streams held in strings. A bad address or line is
 * reported with ADD_FAILURE, which fails the test but lets it run on.
 */
#include "import_test_support.h"

#include "import_report.h"
#include "importer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

Number number(const std::string &familyAndAddress)
{
    const bool ipv6 = familyAndAddress.starts_with("6:");
    const std::string text = familyAndAddress.substr(2);
    unsigned char bytes[16] = {};
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) {
        ADD_FAILURE() << "bad address in a test: " << familyAndAddress;
        return {};
    }
    Number result {};
    if (!ipv6)
        return { 0, (0ull + bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3] };
    for (int i = 0; i < 8; ++i) {
        result.first = result.first << 8 | bytes[i];
        result.second = result.second << 8 | bytes[i + 8];
    }
    return result;
}

Intervals joined(Intervals intervals)
{
    std::sort(intervals.begin(), intervals.end());
    Intervals result;
    for (const auto &interval : intervals) {
        if (!result.empty()) {
            auto &last = result.back().second;
            Number after = last;
            after.second += 1;
            // The low half wrapped to 0, so one is carried into the high half.
            if (after.second == 0)
                after.first += 1;
            // With 1-5 stored, after is 6, so 6-9 joins it into 1-9. The second test covers a last
            // address of all ones, where after has wrapped to zero.
            if (interval.first <= after || interval.first <= last) {
                last = std::max(last, interval.second);
                continue;
            }
        }
        result.push_back(interval);
    }
    return result;
}

Intervals intervals(const std::vector<std::string> &ranges)
{
    Intervals result;
    for (const std::string &range : ranges) {
        const std::size_t dash = range.find('-', 2);
        result.emplace_back(number(range.substr(0, dash)), number(range.substr(dash + 1)));
    }
    return joined(result);
}

std::map<std::string, Intervals> countrySets(const std::string &addressFile)
{
    std::map<std::string, Intervals> sets;
    std::istringstream lines(addressFile);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t dash = line.find(" - ");
        // A search that starts at npos finds nothing, so one missing separator leaves the later
        // ones npos too and the single check below catches it.
        const std::size_t hash = line.find(" #", dash);
        const std::size_t dash2 = line.find(" - ", hash);
        if (dash == std::string::npos || hash == std::string::npos || dash2 == std::string::npos) {
            ADD_FAILURE() << "not a range line: " << line;
            continue;
        }
        const std::string first = line.substr(0, dash);
        const std::string last = line.substr(dash + 3, hash - dash - 3);
        const std::string family = first.find(':') == std::string::npos ? "4" : "6";
        const std::string code = line.substr(hash + 2, dash2 - hash - 2);
        sets[code + "/" + family].emplace_back(
            number(family + ":" + first), number(family + ":" + last));
    }
    for (auto &[code, set] : sets)
        set = joined(set);
    return sets;
}

std::string fileText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

ImportRun runImportCaptured(const ImportOptions &options)
{
    std::ostringstream out, err;
    ImportRun run;
    run.status = runImport(options, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}
