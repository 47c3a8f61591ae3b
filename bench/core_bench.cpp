// The core's costs on real-sized files: core_bench [benchmark flags] FILE...
// With --load-once FILE it loads one file and exits, to be timed as a whole process.

#include "address_file.h"
#include "country_catalogue.h"
#include "country_query.h"
#include "unlisted_check.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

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

// The caption with the most rows: the slowest click.
std::string_view largestCountry(const RangeTable &table)
{
    std::map<std::string_view, std::size_t> counts;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        ++counts[table.location1(row)];
    std::string_view largest = CountryCatalogue::caption(0);
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        if (counts[entry.caption] > counts[largest])
            largest = entry.caption;
    }
    return largest;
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
    auto table = std::make_shared<RangeTable>(loaded(path));
    const std::string_view caption = largestCountry(*table);
    benchmark::RegisterBenchmark(("query/" + name).c_str(),
        [table, caption](benchmark::State &state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(countryRangesText(*table, caption));
            state.SetLabel(std::string(caption));
        })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("check/" + name).c_str(), [table](benchmark::State &state) {
        std::size_t found = 0;
        for (auto _ : state) {
            const auto names = unlistedCountryNames(*table);
            found = names.size();
            benchmark::DoNotOptimize(names.data());
        }
        state.SetLabel(std::to_string(found) + " unlisted of " + std::to_string(table->rowCount()));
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
