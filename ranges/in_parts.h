#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

// Parsing the addresses is most of the time a large table takes, so a large table is read in
// pieces of this many rows on up to mostThreads threads at once. Each thread takes the next
// piece when it is done with one: IPv6 rows take longer, and often all stand at the end.
inline constexpr std::size_t rowsPerPart = std::size_t { 1 } << 15;
inline constexpr std::size_t mostThreads = 4;

// Calls read(from, to) for consecutive ranges of piece rows in [0, rows), several at a time for a
// large table, and gives back what each returned, in row order. read must change nothing but
// what it returns: each Part is built apart from the others, which would slow each other down
// if they shared the cache lines of a vector that they fill.
template<typename Part, typename Read>
std::vector<Part> readInParts(std::size_t rows, Read read, std::size_t piece = rowsPerPart)
{
    const std::size_t count = std::max<std::size_t>(1, (rows + piece - 1) / piece);
    std::vector<Part> parts(count);
    std::atomic<std::size_t> next { 0 };
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            parts[i] = read(i * piece, std::min(rows, (i + 1) * piece));
    };
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    std::vector<std::future<void>> others;
    for (std::size_t i = 1; i < std::min({ count, cores, mostThreads }); ++i)
        others.push_back(std::async(std::launch::async, work));
    work();
    for (std::future<void> &other : others)
        other.get(); // rethrows what the part threw
    return parts;
}
