// Feeds arbitrary bytes to the importer's text readers, in every text format, and to the unpacker
// of compressed files and archives. Whatever the bytes, no name the importer keeps may hold a
// control character (it would forge a line of the table), every range is in order, and nothing
// crashes or hangs.
#include "compressed.h"
#include "imported_rows.h"
#include "progress.h"
#include "text_formats.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>

namespace {

void checkRows(RowCollector &rows)
{
    for (const ImportedRow &row : rows.rows()) {
        if (row.last < row.first || (!row.ipv6 && row.last > largestIpv4))
            __builtin_trap();
        if (holdsControlCharacter(row.code.text()))
            __builtin_trap();
    }
    for (const auto &[code, name] : rows.ownNames()) {
        if (holdsControlCharacter(code) || holdsControlCharacter(name))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::ostringstream ignored;
    Progress progress(ignored, false);
    GeoLocations locations;
    TextReport locationsReport;
    locations = readGeoLocations("l", text, locationsReport);
    for (const auto &[id, location] : locations) {
        if (holdsControlCharacter(location.name) || holdsControlCharacter(location.code))
            __builtin_trap();
    }
    locations.insert_or_assign("1", GeoLocation { "AU", "Australia" });
    for (const InputFormat format :
        { InputFormat::Tor, InputFormat::Tor6, InputFormat::Csv, InputFormat::Geolite2,
            InputFormat::Ip2location, InputFormat::Dbip, InputFormat::Cidr }) {
        for (const unsigned threads : { 1u, 3u }) {
            RowCollector rows(true);
            rows.startInput(0, format == InputFormat::Geolite2);
            const TextRules rules { format, "DE", &locations, threads };
            readTextTable("t", text, rules, rows, progress);
            checkRows(rows);
        }
    }
    (void)detectTextFormat(text, "t");
    if (!packingOf(text).empty()) {
        const FileBytes bytes(text.begin(), text.end());
        // A small limit, so that a bomb ends each run soon.
        Unpacker unpacker(1 << 20);
        if (unpacker.open(-1, bytes, "t.gz")) {
            for (;;) {
                const Result<std::optional<MemberEntry>> member = unpacker.next();
                FileBytes out;
                if (!member || !*member || !unpacker.readRest(out))
                    break;
            }
        }
    }
    return 0;
}
