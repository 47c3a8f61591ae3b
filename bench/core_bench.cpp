// The core's costs on real-sized files: core_bench [benchmark flags] FILE... [--hostile FILE...]
// With --load-once FILE it loads one file and exits, to be timed as a whole process; with
// --memory FILE... it prints the heap that the index and the check of each file take.

#include "address.h"
#include "address_file.h"
#include "address_index.h"
#include "check.h"
#include "country_catalogue.h"
#include "country_query.h"
#include "index_cache.h"
#include "largest_country.h"
#include "table.h"

#include "large_allocator.h"
#include "line_format.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Files named ip.txt, as the viewer wants them, go by their directory's name.
std::string fileName(const std::filesystem::path &path)
{
    return (path.filename() == "ip.txt" ? path.parent_path().filename() : path.stem()).string();
}

// The table's rows as the viewer reads them, or the failure.
Result<RangeTable> viewerRows(const std::filesystem::path &path)
{
    const Result<Table> table = Table::open(path.string(), path.string());
    if (!table)
        return table.failure();
    return table->allRowsCopied();
}

RangeTable loaded(const std::filesystem::path &path)
{
    Result<RangeTable> table = viewerRows(path);
    if (!table) {
        std::fprintf(stderr, "%s\n", loadFailureMessage(table.failure()).c_str());
        std::exit(1);
    }
    return std::move(*table);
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

// Addresses read in their plain form, by inet_pton from a terminated copy, to show what
// reading them by hand earns.
std::size_t plainParsed(const RangeTable &table)
{
    std::size_t parsed = 0;
    std::array<char, INET6_ADDRSTRLEN> text;
    std::array<unsigned char, 16> bytes;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        for (const std::string_view address : { table.ip1(row), table.ip2(row) }) {
            if (address.size() >= text.size())
                continue;
            std::memcpy(text.data(), address.data(), address.size());
            text[address.size()] = '\0';
            const int family = address.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
            parsed += inet_pton(family, text.data(), bytes.data()) == 1;
        }
    }
    return parsed;
}

std::size_t parsed(const RangeTable &table)
{
    std::size_t count = 0;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        count
            += parseAddress(table.ip1(row)).has_value() + parseAddress(table.ip2(row)).has_value();
    return count;
}

// iptxt check's reading of a text, in parts on threads and, as its plain form, in one part.
void registerTableCheck(std::shared_ptr<RangeTable> table, const std::string &name)
{
    for (const auto &[suffix, partBytes] :
        { std::pair<std::string, std::size_t> { "", checkPartBytes }, { "-one-part", SIZE_MAX } })
        benchmark::RegisterBenchmark(("table-check" + suffix + "/" + name).c_str(),
            [table, partBytes](benchmark::State &state) {
                for (auto _ : state)
                    benchmark::DoNotOptimize(checkAddressText(table->bytes(), partBytes));
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark(("parse/" + name).c_str(), [table](benchmark::State &state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(parsed(*table));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("parse-plain/" + name).c_str(), [table](benchmark::State &state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(plainParsed(*table));
    })->Unit(benchmark::kMillisecond);
}

// Heap bytes in use, and the most in use at once since the last reset, counted by the global
// operator new and delete below: the memory figures of the index and the check.
std::atomic<std::size_t> heapInUse { 0 };
std::atomic<std::size_t> heapPeak { 0 };

// The most heap that work held at once beyond what was held before it, in bytes.
template<typename Work> std::size_t peakHeap(Work work)
{
    const std::size_t before = heapInUse.load();
    heapPeak.store(before);
    work();
    return heapPeak.load() - before;
}

// Random addresses of both families, the same in every run: three IPv4 to one IPv6.
std::vector<Address> randomAddresses(std::size_t count)
{
    std::mt19937 random(17);
    std::vector<Address> addresses;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 4 == 3)
            addresses.push_back({ Family::Ipv6,
                (Uint128 { 0x2000 + random() % 0x1000 } << 112) | (Uint128 { random() } << 80) });
        else
            addresses.push_back({ Family::Ipv4, (1u << 24) + random() % (223u << 24) });
    }
    return addresses;
}

// The index build and the check of a hostile table, to be set against those of a disjoint one.
void registerHostileFile(const std::filesystem::path &path)
{
    const std::string name = fileName(path);
    auto table = std::make_shared<RangeTable>(loaded(path));
    benchmark::RegisterBenchmark(("index/" + name).c_str(), [table](benchmark::State &state) {
        for (auto _ : state) {
            const AddressIndex index(*table);
            benchmark::DoNotOptimize(index.arrays().ipv4.data());
        }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("address-check/" + name).c_str(),
        [table](benchmark::State &state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(checkAddressText(table->bytes()).problems.size());
        })
        ->Unit(benchmark::kMillisecond);
}

// The index's runs answer most addresses without its tree; its plain form is the tree alone.
void registerIndexLookups(const std::string &name, const RangeTable &table)
{
    auto index = std::make_shared<AddressIndex>(table);
    const auto lookups = [index](bool runs) {
        return [index, runs](benchmark::State &state) {
            IndexArrays arrays = index->arrays();
            if (!runs)
                arrays = { arrays.ipv4, arrays.ipv6, {}, {}, {}, {}, {}, {}, {}, {}, {}, {} };
            const std::vector<Address> addresses = randomAddresses(100000);
            std::vector<std::size_t> rows;
            for (auto _ : state) {
                std::size_t found = 0;
                for (const Address &address : addresses) {
                    arrays.rowsHolding(address, rows);
                    found += rows.size();
                }
                benchmark::DoNotOptimize(found);
            }
        };
    };
    benchmark::RegisterBenchmark(("index-lookups/" + name).c_str(), lookups(true))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("index-lookups-plain/" + name).c_str(), lookups(false))
        ->Unit(benchmark::kMillisecond);
}

// For each file: NAME, then the peak heap in KiB of building its index and of checking it, and
// the size in KiB of its index cache file.
int printMemory(int count, char *files[])
{
    char pattern[] = "/tmp/core_bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::filesystem::path directory = pattern;
    for (int i = 0; i < count; ++i) {
        const RangeTable table = loaded(files[i]);
        const std::size_t index = peakHeap([&table] { const AddressIndex built(table); });
        const std::size_t check = peakHeap([&table] { checkAddressText(table.bytes()); });
        const std::filesystem::path cache = directory / "iptxt-index-bench";
        if (!writeIndexCache(cache, {}, AddressIndex(table), linePlaces(table)).ok())
            return 1;
        std::printf("%s %zu %zu %ju\n", fileName(files[i]).c_str(), index / 1024, check / 1024,
            static_cast<std::uintmax_t>(std::filesystem::file_size(cache) / 1024));
    }
    std::filesystem::remove_all(directory);
    return 0;
}

void registerFile(const std::filesystem::path &path)
{
    const std::string name = fileName(path);
    benchmark::RegisterBenchmark(("load/" + name).c_str(), [path](benchmark::State &state) {
        for (auto _ : state) {
            const Result<RangeTable> table = viewerRows(path);
            benchmark::DoNotOptimize(table.ok() ? table->rowCount() : 0);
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
    registerTableCheck(table, name);
    registerIndexLookups(name, *table);
}

} // namespace

void *operator new(std::size_t size)
{
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    const std::size_t bytes = malloc_usable_size(block);
    const std::size_t now = heapInUse.fetch_add(bytes) + bytes;
    for (std::size_t peak = heapPeak.load();
         now > peak && !heapPeak.compare_exchange_weak(peak, now);)
        ;
    return block;
}

void operator delete(void *block) noexcept
{
    if (block == nullptr)
        return;
    heapInUse.fetch_sub(malloc_usable_size(block));
    std::free(block);
}

void operator delete(void *block, std::size_t) noexcept
{
    operator delete(block);
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) {
        const RangeTable table = loaded(argv[2]);
        return table.rowCount() > 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0)
        return printMemory(argc - 2, argv + 2);
    benchmark::Initialize(&argc, argv);
    // The files after --hostile get the figures of hostile shapes only.
    bool hostile = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hostile") == 0)
            hostile = true;
        else if (hostile)
            registerHostileFile(argv[i]);
        else
            registerFile(argv[i]);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
