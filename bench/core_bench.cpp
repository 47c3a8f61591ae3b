// The core's costs on real-sized files: core_bench [benchmark flags] FILE...
// With --load-once FILE it loads one file and exits, to be timed as a whole process.

#include "address_file.h"
#include "country_catalogue.h"
#include "country_query.h"
#include "largest_country.h"
#include "unlisted_check.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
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
    const std::string_view caption = largestCountry(*table).caption;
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
