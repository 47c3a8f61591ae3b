// The core's costs on real-sized files: core_bench [benchmark flags] FILE...
// With --load-once FILE it loads one file and exits, to be timed as a whole process.

#include "address_file.h"
#include "country_catalogue.h"
#include "country_query.h"
#include "largest_country.h"

#include "large_allocator.h"
#include "line_format.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

RangeTable loaded(const std::filesystem::path &path)
{
    RangeTable table;
    const LoadResult result = loadAddressFile(table, path);
    if (result.failure) {
        std::fprintf(stderr, "%s\n", result.failure->message().c_str());
        std::exit(1);
    }
    return table;
}

// The loader in its plain form, to show what its speed code earns: lines found with memchr by
// line_format::Lines and split by line_format::split into rows as compact as the table's, the
// buffers from Allocator. With LargeAllocator it differs from the loader only in its scan.
template<template<typename> typename Allocator>
std::size_t plainLoad(const std::filesystem::path &path)
{
    struct Row
    {
        std::size_t begin;
        std::uint32_t ip1End, ip2End, location2End, end;
    };
    std::ifstream in(path, std::ios::binary);
    std::vector<char, Allocator<char>> bytes(std::filesystem::file_size(path));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::vector<Row, Allocator<Row>> rows;
    rows.reserve(bytes.size() / 10 + 1);
    line_format::Lines lines(std::string_view(bytes.data(), bytes.size()));
    while (const auto line = lines.next()) {
        if (!line_format::isRangeLine(*line))
            continue;
        const line_format::Split split = line_format::split(*line);
        if (split.missing)
            continue;
        const auto end = [begin = line->data()](std::string_view field) {
            return static_cast<std::uint32_t>(field.data() + field.size() - begin);
        };
        const line_format::Fields &f = split.fields;
        rows.push_back({ static_cast<std::size_t>(line->data() - bytes.data()), end(f.ip1),
            end(f.ip2), end(f.location2), end(f.location1) });
    }
    return rows.size();
}

template<template<typename> typename Allocator>
void registerPlainLoad(const std::string &name, const std::filesystem::path &path)
{
    benchmark::RegisterBenchmark(name.c_str(), [path](benchmark::State &state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(plainLoad<Allocator>(path));
    })->Unit(benchmark::kMillisecond);
}

// The country query in its plain form, appending to a string that grows, to show what sizing
// the text once and copying the pieces earns.
std::string plainRangesText(const RangeTable &table, std::string_view caption)
{
    std::string text;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (table.location1(row) == caption)
            text.append(table.addresses(row))
                .append(" ")
                .append(table.location2(row))
                .append("\r\n");
    }
    return text;
}

// The unlisted-country check in its plain form, with the captions in a std::unordered_set, to
// show what the catalogue's CaptionSet earns.
std::size_t plainUnlistedCount(const RangeTable &table)
{
    std::unordered_set<std::string_view> captions;
    for (const CountryEntry &entry : CountryCatalogue::entries())
        captions.insert(entry.caption);
    std::vector<std::string_view> names;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (!captions.contains(table.location1(row)))
            names.push_back(table.location1(row));
    }
    return names.size();
}

void registerFile(const std::filesystem::path &path)
{
    // Files named ip.txt, as the viewer wants them, go by their directory's name.
    const std::string name
        = (path.filename() == "ip.txt" ? path.parent_path().filename() : path.stem()).string();
    benchmark::RegisterBenchmark(("load/" + name).c_str(), [path](benchmark::State &state) {
        for (auto _ : state) {
            RangeTable table;
            benchmark::DoNotOptimize(loadAddressFile(table, path));
            benchmark::DoNotOptimize(table.rowCount());
        }
    })->Unit(benchmark::kMillisecond);
    registerPlainLoad<LargeAllocator>("load-plain/" + name, path);
    registerPlainLoad<std::allocator>("load-plain-std/" + name, path);
    auto table = std::make_shared<RangeTable>(loaded(path));
    const std::string_view caption = largestCountry(*table).caption;
    benchmark::RegisterBenchmark(("query/" + name).c_str(),
        [table, caption](benchmark::State &state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(countryRangesText(*table, caption));
            state.SetLabel(std::string(caption));
        })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("query-plain/" + name).c_str(),
        [table, caption](benchmark::State &state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(plainRangesText(*table, caption));
        })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("check/" + name).c_str(), [table](benchmark::State &state) {
        std::size_t found = 0;
        for (auto _ : state) {
            const auto rows = unlistedCountryRows(*table);
            found = rows.size();
            benchmark::DoNotOptimize(rows.data());
        }
        state.SetLabel(std::to_string(found) + " unlisted of " + std::to_string(table->rowCount()));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("check-plain/" + name).c_str(), [table](benchmark::State &state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(plainUnlistedCount(*table));
    })->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) {
        const RangeTable table = loaded(argv[2]);
        return table.rowCount() > 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
        registerFile(argv[i]);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
