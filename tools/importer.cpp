/*
 * Converts IP-to-country tables in CSV form into one text table. runImport reads the inputs into
 * memory, builds the country names from an ISO 3166 JSON list, has convert parse the inputs line
 * by line, and puts the result in place with writeAtomically. One unreadable line is enough to
 * prevent the writing, but convert goes on to the end first, so that a single run reports them
 * all. Bad lines come back as reasons in values; unreadable files and JSON throw, and runImport
 * catches that.
 */
#include "importer.h"

#include "address_file.h"
#include "country_catalogue.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

// Calls onLine(line) for every line of an input table. CR LF, a lone CR and a lone LF each end a
// line; the last line may lack an ending. The next CR and the next LF are each searched for only
// once they fall behind, so a file of lone CRs is no slower than one of CR LFs.
template<typename OnLine> void forEachLine(std::string_view text, OnLine &&onLine)
{
    // Either position is npos when none is left, and std::min then falls back on the end of the
    // text. For the four characters a, CR, LF, b the positions are 1 and 2: the first line is "a",
    // crLf is true and pos moves to 3, so the pair does not yield an empty line. Then "b" is
    // passed and pos goes beyond the size, which ends the loop.
    std::size_t nextCr = text.find('\r');
    std::size_t nextLf = text.find('\n');
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (nextCr < pos)
            nextCr = text.find('\r', pos);
        if (nextLf < pos)
            nextLf = text.find('\n', pos);
        const std::size_t end = std::min({ nextCr, nextLf, text.size() });
        onLine(text.substr(pos, end - pos));
        const bool crLf = end == nextCr && end + 1 == nextLf;
        pos = end + (crLf ? 2 : 1);
    }
}

// An address as text for the output and as bytes to compare first with last.
struct Address
{
    std::string text;
    int family = 0;
    // Highest byte first, as inet_pton writes it; IPv4 fills the first four and leaves the rest
    // zero. Comparing two arrays of one family therefore gives numeric order.
    std::array<unsigned char, 16> bytes {};
};

std::string inQuotes(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Reads an IPv4 address written as one decimal number. from_chars accepts no sign or space here
// and must reach the end of the field, so "12x" is refused, as is anything above 4294967295.
std::optional<Address> integerAddress(std::string_view field)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size() || value > 0xFFFFFFFFu)
        return std::nullopt;
    Address address { {}, AF_INET, {} };
    for (int shift = 24, i = 0; shift >= 0; shift -= 8, ++i)
        address.bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> shift);
    for (int i = 0; i < 4; ++i)
        address.text.append(i ? "." : "")
            .append(std::to_string(address.bytes[static_cast<std::size_t>(i)]));
    return address;
}

std::optional<Address> textAddress(std::string_view field, int family)
{
    // inet_pton needs a terminated string, which a string_view does not promise. The text is kept
    // as the input wrote it and reaches the output in that form.
    const std::string text(field);
    Address address { text, family, {} };
    if (inet_pton(family, text.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    return address;
}

bool allDigits(std::string_view field)
{
    // all_of is true for no elements, so an empty field has to be refused separately.
    return !field.empty()
        && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Address> parseAddress(std::string_view field, InputFormat format)
{
    switch (format) {
    case InputFormat::TorIpv4:
        return integerAddress(field);
    case InputFormat::TorIpv6:
        return textAddress(field, AF_INET6);
    default:
        // Digits alone mean an integer address, even in a CSV; otherwise a colon decides for IPv6.
        // The two fixed formats do not fall back, so a dotted address under TorIpv4 is an error.
        if (allDigits(field))
            return integerAddress(field);
        return textAddress(field, field.find(':') == std::string_view::npos ? AF_INET : AF_INET6);
    }
}

// Splits at commas; a field in double quotes may hold commas, and "" stands for one quote.
std::optional<std::vector<std::string>> splitFields(std::string_view line)
{
    // Starting with one field means that an empty line gives one empty field and "a," gives two.
    std::vector<std::string> fields(1);
    // inQuotes is true between the quotes, quotedField from the opening quote to the next comma;
    // the second one catches text after the closing quote.
    bool quotedField = false;
    bool inQuotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inQuotes) {
            // The doubled quote must be tested before the closing one. The line "a,""b""",c gives
            // the two fields a,"b" and c.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                fields.back() += c;
            }
        } else if (c == ',') {
            fields.emplace_back();
            quotedField = false;
        } else if (c == '"' && fields.back().empty() && !quotedField) {
            // A quote opens a quoted field at its start; later in an unquoted field it is kept as
            // an ordinary character.
            inQuotes = quotedField = true;
        } else if (quotedField) {
            return std::nullopt; // text after a closing quote
        } else {
            fields.back() += c;
        }
    }
    if (inQuotes)
        return std::nullopt;
    return fields;
}

// Two letters of either case pass, whether or not such a country exists; parseLine turns them into
// capitals afterwards. The three marks contain no letters, so upper leaves them as they are.
bool validCode(std::string_view code)
{
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return (code.size() == 2 && letter(code[0]) && letter(code[1])) || code == "??" || code == "-"
        || code == "--";
}

// Changes ASCII letters alone and does not depend on the locale, as toupper would.
std::string upper(std::string text)
{
    for (char &c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string_view trimLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

// A blank line counts as a comment too, so a line that is not one has at least one character other
// than space and tab.
bool isComment(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

std::string_view firstDataLine(std::string_view text)
{
    std::string_view found;
    // forEachLine cannot be stopped early, so the test on found keeps the first hit. It works
    // because a line that is not a comment cannot be empty.
    forEachLine(text, [&](std::string_view line) {
        if (found.empty() && !isComment(line))
            found = line;
    });
    return found;
}

std::string headerValue(std::string_view text, std::string_view key)
{
    // "# License:   CC BY-SA 4.0"
    std::string value;
    // The first line with a value wins; a key with nothing behind it leaves value empty, and the
    // search goes on. The key may stand anywhere in a line that starts with #.
    forEachLine(text, [&](std::string_view line) {
        if (!value.empty() || !line.starts_with('#'))
            return;
        const std::size_t at = line.find(key);
        if (at == std::string_view::npos)
            return;
        const std::string_view rest = line.substr(at + key.size());
        const std::size_t begin = rest.find_first_not_of(" \t");
        if (begin != std::string_view::npos)
            value = std::string(rest.substr(begin));
    });
    return value;
}

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (!in || !(bytes << in.rdbuf()))
        throw std::runtime_error(path.string() + ": " + std::generic_category().message(errno));
    return std::move(bytes).str();
}

} // namespace

// The type held in the result tells three outcomes apart: NoRange for a blank or comment line, a
// string with the reason for a bad one, and an ImportedRange. The order of the checks matters: the
// number of fields is known before they are indexed, and the families are equal before the bytes
// are compared.
ParsedLine parseLine(std::string_view line, InputFormat format)
{
    line = trimLineEnd(line);
    if (isComment(line))
        return NoRange {};
    const auto fields = splitFields(line);
    if (!fields)
        return std::string("a quoted field is not closed");
    // Auto is treated like Csv for callers that pass it; convert replaces it with a detected
    // format first.
    const bool csv = format == InputFormat::Csv || format == InputFormat::Auto;
    if (fields->size() != 3 && !(csv && fields->size() == 4))
        return std::string(csv ? "expected 3 or 4 fields" : "expected 3 fields");
    const auto first = parseAddress((*fields)[0], format);
    if (!first)
        return "bad address " + inQuotes((*fields)[0]);
    const auto last = parseAddress((*fields)[1], format);
    if (!last)
        return "bad address " + inQuotes((*fields)[1]);
    if (first->family != last->family)
        return std::string("the two addresses are of different kinds");
    // Equal addresses pass: they are a range of one.
    if (first->bytes > last->bytes)
        return "the first address " + first->text + " comes after the last " + last->text;
    if (!validCode((*fields)[2]))
        return "bad country code " + inQuotes((*fields)[2]);
    return ImportedRange { first->text, last->text, upper((*fields)[2]),
        fields->size() == 4 ? (*fields)[3] : std::string() };
}

InputFormat detectFormat(std::string_view text)
{
    const std::string_view line = firstDataLine(text);
    const auto fields = splitFields(trimLineEnd(line));
    if (!fields || fields->size() != 3 || line.find('"') != std::string_view::npos)
        return InputFormat::Csv;
    if (allDigits((*fields)[0]))
        return InputFormat::TorIpv4;
    if ((*fields)[0].find(':') != std::string::npos)
        return InputFormat::TorIpv6;
    return InputFormat::Csv;
}

CountryNames CountryNames::fromIsoCodes(const std::filesystem::path &json)
{
    return fromIsoCodesText(readFile(json));
}

CountryNames CountryNames::fromIsoCodesText(std::string_view json)
{
    CountryNames names;
    try {
        // A missing member or a wrong type throws just as broken JSON does, and the catch turns
        // each into a runtime_error, so callers need not know the JSON library's exceptions.
        const auto document = nlohmann::json::parse(json);
        for (const auto &country : document.at("3166-1")) {
            // common_name is the short form ("Taiwan"); name the formal one.
            const auto &name
                = country.contains("common_name") ? country.at("common_name") : country.at("name");
            names.m_isoNames.emplace(
                upper(country.at("alpha_2").get<std::string>()), name.get<std::string>());
        }
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error(std::string("the ISO 3166 list cannot be read: ") + error.what());
    }
    return names;
}

// The first source that knows the code wins: the catalogue, then the ISO list, then the name from
// the input line, and last the code itself. The ISO names are stored under capitals, so code must
// be in capitals too, as parseLine delivers it.
std::string CountryNames::nameFor(std::string_view code, std::string_view ownName) const
{
    if (const CountryEntry *entry = CountryCatalogue::findByCode(code))
        return std::string(entry->caption);
    if (const auto iso = m_isoNames.find(code); iso != m_isoNames.end())
        return iso->second;
    return std::string(ownName.empty() ? code : ownName);
}

Conversion convert(const std::vector<ImportInput> &inputs, InputFormat format,
    const CountryNames &names, std::string_view source)
{
    Conversion result;
    // source has to be a single line, since the "# " that makes it a comment is written once.
    result.text.append("# ").append(source).append("\r\n");
    for (const ImportInput &input : inputs) {
        // Under Auto each input gets its own format, so one run can mix them.
        const InputFormat fileFormat
            = format == InputFormat::Auto ? detectFormat(input.text) : format;
        std::size_t number = 0;
        forEachLine(input.text, [&](std::string_view line) {
            // Counted before parsing, so blank and comment lines are included and the number in an
            // error matches the input, starting from 1.
            ++number;
            const ParsedLine parsed = parseLine(line, fileFormat);
            if (const auto *reason = std::get_if<std::string>(&parsed)) {
                result.errors.push_back(input.name + ":" + std::to_string(number) + ": " + *reason);
                return;
            }
            const auto *range = std::get_if<ImportedRange>(&parsed);
            if (!range)
                return;
            result.text.append(range->first).append(" - ").append(range->last).append(" #");
            result.text.append(range->code)
                .append(" - ")
                .append(names.nameFor(range->code, range->name));
            result.text.append("\r\n");
            ++result.ranges;
            // Raised at most once for each range, so the subtraction ranges - loadable in
            // runImport cannot fall below zero.
            result.loadable += line_format::isRangeLine(range->first) ? 1 : 0;
        });
    }
    return result;
}

std::string describeSource(const std::vector<ImportInput> &inputs)
{
    std::string description = "Made by iptxt-import from";
    for (const ImportInput &input : inputs) {
        description.append(" ").append(input.name);
        // An input with the vendor X and the licence Y is listed as "name (X data, licence Y)",
        // with the licence alone as "name (data, licence Y)", and with neither as the bare name.
        const std::string vendor = headerValue(input.text, "Vendor:");
        const std::string licence = headerValue(input.text, "License:");
        if (!vendor.empty() || !licence.empty())
            description.append(" (")
                .append(vendor.empty() ? "data" : vendor + " data")
                .append(licence.empty() ? "" : ", licence " + licence)
                .append(")");
    }
    return description;
}

// Returns an empty string on success, otherwise the reason. The text goes to a temporary file
// first, so readers of path see either the old file or the complete new one. That file is made in
// the target's directory because rename and link do not work across file systems.
std::string writeAtomically(const std::filesystem::path &path, std::string_view text, bool force)
{
    const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp replaces the six X in place, so temporary holds the real name afterwards.
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return "cannot create a file in " + directory.string() + ": " + std::strerror(errno);
    const auto fail = [&](const std::string &what) {
        // The reason is built first, since close and unlink may change errno.
        const std::string reason = what + ": " + std::strerror(errno);
        close(fd);
        unlink(temporary.c_str());
        return reason;
    };
    // umask can be read only by setting it, so it is put back at once. mkstemp makes the file
    // private to its owner; with a mask of 022 the mode becomes 0644, as for a file created in the
    // ordinary way.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0)
        return fail("cannot set the permissions of " + temporary);
    for (std::size_t written = 0; written < text.size();) {
        // write may take fewer bytes than asked, so the loop goes on from written; a call
        // interrupted by a signal is repeated.
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot write " + temporary);
        written += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the file gets its final name, so that after a crash the
    // name does not lead to a half-written file.
    if (fsync(fd) != 0)
        return fail("cannot write " + temporary);
    // fail is not used here, because it would close the descriptor a second time.
    if (close(fd) != 0) {
        unlink(temporary.c_str());
        return "cannot write " + temporary + ": " + std::strerror(errno);
    }
    // link() refuses to replace an existing file, so a file made meanwhile is never lost.
    const int placed
        = force ? rename(temporary.c_str(), path.c_str()) : link(temporary.c_str(), path.c_str());
    // Saved before the unlink, which fails after a successful rename, as the temporary name is
    // gone, and would overwrite errno. After link the unlink is needed, because the file then has
    // two names.
    const int error = errno;
    unlink(temporary.c_str());
    if (placed == 0)
        return {};
    if (!force && error == EEXIST)
        return path.string() + " exists already; give --force to replace it";
    return "cannot create " + path.string() + ": " + std::strerror(error);
}

int runImport(const ImportOptions &options, std::ostream &out, std::ostream &err)
{
    if (options.inputs.empty()) {
        err << "iptxt-import: no input file; see --help\n";
        return 2;
    }
    try {
        // An early test that spares reading the inputs; link in writeAtomically repeats it at the
        // moment of writing. symlink_status does not follow links, so a dangling link counts as
        // existing too.
        if (!options.force
            && std::filesystem::exists(std::filesystem::symlink_status(options.output))) {
            err << "iptxt-import: " << options.output.string()
                << " exists already; give --force to replace it\n";
            return 1;
        }
        std::vector<ImportInput> inputs;
        for (const auto &path : options.inputs)
            inputs.push_back({ path.string(), readFile(path) });
        const CountryNames names = CountryNames::fromIsoCodes(options.isoCodes);
        const std::string source = options.source.empty() ? describeSource(inputs) : options.source;
        const Conversion conversion = convert(inputs, options.format, names, source);
        for (const std::string &error : conversion.errors)
            err << error << '\n';
        // The output is not touched until all inputs have been converted without an error.
        if (!conversion.errors.empty()) {
            err << "iptxt-import: " << conversion.errors.size()
                << " lines cannot be read; nothing written\n";
            return 1;
        }
        if (const std::string reason
            = writeAtomically(options.output, conversion.text, options.force);
            !reason.empty()) {
            err << "iptxt-import: " << reason << '\n';
            return 1;
        }
        out << "Wrote " << conversion.ranges << " ranges to " << options.output.string() << "; "
            << conversion.loadable << " load as rows";
        if (conversion.ranges != conversion.loadable)
            out << ", " << conversion.ranges - conversion.loadable
                << " start with another character than 1 to 9 and are kept in the file, but "
                   "skipped by the viewer";
        out << ".\n";
        return 0;
    } catch (const std::exception &error) {
        err << "iptxt-import: " << error.what() << '\n';
        return 1;
    }
}
