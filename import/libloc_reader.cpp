#include "binary_formats.h"

#include "libloc_check.h"
#include "libloc_library.h"
#include "progress.h"
#include "text_formats.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {

Uint128 fromIn6(const in6_addr &address)
{
    Uint128 result = 0;
    for (const unsigned char byte : address.s6_addr)
        result = result << 8 | byte;
    return result;
}

// Networks come in tree order: by first address, each before the networks inside it. Every
// address takes the country of the innermost network that holds it; the stack holds the networks
// around the current one, each with the first of its addresses not yet given out.
class Flattener final
{
public:
    explicit Flattener(RowCollector &rows)
        : m_rows(rows)
    { }

    // Networks must nest or lie apart, and arrive as described above. Take 0-255 with DE, then
    // 16-31 with FR inside it: the second call gives out 0-15 as DE and moves the outer cursor to
    // 32. Closing both then gives 16-31 as FR and 32-255 as DE, so the rows come out in ascending
    // order.
    void add(Uint128 first, Uint128 last, std::string_view code)
    {
        while (!m_open.empty() && m_open.back().last < first)
            close();
        if (!m_open.empty()) {
            Open &outer = m_open.back();
            // Nothing is due when the inner network starts right at the cursor. The test also
            // keeps first - 1 from wrapping, since first is above 0 here.
            if (outer.cursor < first)
                give(outer.cursor, first - 1, outer.code);
            // After the largest address, last + 1 would wrap to 0. The cursor then stays on an
            // address already given out, and done keeps close() from giving it again.
            outer.cursor = last == largestIpv6 ? last : last + 1;
            outer.done = last == outer.last;
        }
        // A network with an empty code is pushed too, so it still cuts its addresses out of the
        // country around it.
        m_open.push_back({ first, last, first, std::string(code), false });
    }

    // Call it once after the last add(): the networks still open have not given out their
    // remaining addresses yet.
    void finish()
    {
        while (!m_open.empty())
            close();
    }

private:
    struct Open
    {
        Uint128 first;
        Uint128 last;
        Uint128 cursor;
        std::string code;
        bool done;
    };

    void close()
    {
        // A copy, because pop_back() destroys the element.
        const Open open = m_open.back();
        m_open.pop_back();
        if (!open.done && open.cursor <= open.last)
            give(open.cursor, open.last, open.code);
    }

    void give(Uint128 first, Uint128 last, const std::string &code)
    {
        m_rows.addFromIpv6Space(first, last, code);
    }

    RowCollector &m_rows;
    std::vector<Open> m_open;
};

// libloc maps the whole database and its walk reads nearly all of it, so every page would stay
// resident and count in the import's memory, about three times the size of the table it makes.
// They are read-only pages of a file, which the kernel reads again when they are needed: so they
// are dropped as the walk moves on. The mapping is found by the file's device and inode.
class MappedFile final
{
public:
    // Make it only after libloc has opened the database, as the list of mappings is read just
    // once. When nothing is found, dropPages() does nothing.
    explicit MappedFile(int fd)
    {
        struct stat file
        {
        };
        if (fstat(fd, &file) != 0)
            return;
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            // start-end perms offset major:minor inode path
            std::istringstream fields(line);
            std::string range, perms, offset, device;
            unsigned long long inode = 0;
            // A line that starts "7f00a000-7f00c000 r--p 00000000 08:01 1234" yields a range of
            // 0x2000 bytes. Addresses and device numbers are hexadecimal, the inode is decimal.
            fields >> range >> perms >> offset >> device >> inode;
            const std::size_t dash = range.find('-'), colon = device.find(':');
            // The tests for a complete line and for both separators come first, as the conversions
            // after them rely on these.
            if (!fields || dash == std::string::npos || colon == std::string::npos
                || inode != file.st_ino
                || std::stoul(device.substr(0, colon), nullptr, 16) != major(file.st_dev)
                || std::stoul(device.substr(colon + 1), nullptr, 16) != minor(file.st_dev))
                continue;
            const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
            const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
            m_ranges.emplace_back(reinterpret_cast<void *>(begin), end - begin);
        }
    }

    void dropPages() const
    {
        for (const auto &[begin, length] : m_ranges)
            madvise(begin, length, MADV_DONTNEED);
    }

private:
    std::vector<std::pair<void *, std::size_t>> m_ranges;
};

// Releases on every return path what readLibloc() has got so far; null marks what was never made.
// The order is the reverse of the making: enumerator, database, file, context. Copying it would
// release everything twice.
struct Handles
{
    loc_ctx *ctx = nullptr;
    loc_database *db = nullptr;
    loc_database_enumerator *enumerator = nullptr;
    FILE *file = nullptr;

    ~Handles()
    {
        if (enumerator)
            loc().unrefEnumerator(enumerator);
        if (db)
            loc().unrefDatabase(db);
        if (file)
            fclose(file);
        if (ctx)
            loc().unrefContext(ctx);
    }
};

std::string text(const char *value)
{
    return value ? value : "";
}

Result<std::string> readDatabase(
    int fd, std::string_view name, RowCollector &rows, Progress &progress)
{
    if (!loc().loaded)
        return loc().loaded.failure();
    const Result<std::size_t> networks = checkLocationDatabase(fd);
    if (!networks)
        return networks.failure();
    // Flattened, the real database gives about one range for every five networks.
    rows.expect(*networks / 4);
    Handles handles;
    if (loc().newContext(&handles.ctx) != 0)
        return Failure { .reason = "cannot start libloc" };
    loc().setLogFunction(handles.ctx, quietLoc);
    const int copy = dup(fd);
    if (copy < 0 || lseek(copy, 0, SEEK_SET) != 0 || !(handles.file = fdopen(copy, "r"))) {
        if (copy >= 0)
            close(copy);
        return Failure { .reason = "cannot read it" };
    }
    if (loc().newDatabase(handles.ctx, &handles.db, handles.file) != 0 || !handles.db)
        return Failure { .reason = "not a location database, or a damaged one" };
    std::string notice
        = vendorNotice(text(loc().vendor(handles.db)), text(loc().licence(handles.db)));
    if (loc().newEnumerator(&handles.enumerator, handles.db, LOC_DB_ENUMERATE_NETWORKS, 0) != 0)
        return Failure { .reason = "not a location database, or a damaged one" };
    const MappedFile mapped(fd);
    Flattener flattener(rows);
    std::set<std::string> codes;
    std::size_t count = 0;
    Uint128 previous = 0;
    for (;;) {
        loc_network *network = nullptr;
        if (loc().nextNetwork(handles.enumerator, &network) != 0) {
            if (network)
                loc().unrefNetwork(network);
            return Failure { .reason = "its network tree is damaged" };
        }
        if (!network)
            break;
        const Uint128 first = fromIn6(*loc().firstAddress(network));
        const Uint128 last = fromIn6(*loc().lastAddress(network));
        const std::string code = text(loc().countryCode(network));
        loc().unrefNetwork(network);
        if (holdsControlCharacter(code))
            return Failure { .reason
                = "a network's country code holds a control character: " + shortQuoted(code) };
        if (first < previous || last < first)
            return Failure { .reason = "its network tree is damaged" };
        previous = first;
        flattener.add(first, last, isCountryCode(code) ? code : std::string());
        codes.insert(code);
        if ((++count & 0xFFFF) == 0) {
            progress.update(name, count, *networks, "networks");
            mapped.dropPages();
        }
    }
    flattener.finish();
    for (const std::string &code : codes) {
        loc_country *country = nullptr;
        if (loc().country(handles.db, &country, code.c_str()) == 0 && country) {
            const std::string name = text(loc().countryName(country));
            loc().unrefCountry(country);
            if (holdsControlCharacter(name))
                return Failure { .reason = "the name of country " + shortQuoted(code)
                        + " holds a control character: " + shortQuoted(name) };
            rows.nameCountry(code, name);
        }
    }
    return notice;
}

} // namespace

Result<std::string> readLibloc(
    int fd, std::string_view name, RowCollector &rows, Progress &progress)
{
    Result<std::string> read = readDatabase(fd, name, rows, progress);
    if (!read)
        return named(read.failure(), std::string(name));
    return read;
}
