#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Turns IP-to-country tables into the viewer's address file, one line per range:
// "FIRST - LAST #CC - Country name" with CR LF.

enum class InputFormat {
    Auto, // decided per file from its first data line
    TorIpv4, // LOW,HIGH,CC with integer addresses, as in Tor's geoip file
    TorIpv6, // FIRST,LAST,CC with IPv6 text, as in Tor's geoip6 file
    Csv, // first,last,CC[,name]; dotted, integer or IPv6 addresses; fields may be quoted
};

struct ImportedRange
{
    std::string first;
    std::string last;
    std::string code; // upper case
    std::string name; // the table's own country name, if it has one

    bool operator==(const ImportedRange &) const = default;
};

// A comment or an empty line: nothing to import.
struct NoRange
{
    bool operator==(const NoRange &) const = default;
};

// The range of a data line, NoRange, or the reason the line cannot be read.
using ParsedLine = std::variant<ImportedRange, NoRange, std::string>;

ParsedLine parseLine(std::string_view line, InputFormat format);
InputFormat detectFormat(std::string_view text);

// Country names for codes: the catalogue's caption where a button stands for the code, then
// the ISO 3166 English name, then the table's own name, then the code itself.
class CountryNames final
{
public:
    // iso_3166-1.json of Debian's iso-codes; throws std::runtime_error when it cannot be read.
    static CountryNames fromIsoCodes(const std::filesystem::path &json);
    static CountryNames fromIsoCodesText(std::string_view json);

    std::string nameFor(std::string_view code, std::string_view ownName) const;

private:
    std::map<std::string, std::string, std::less<>> m_isoNames;
};

struct ImportInput
{
    std::string name; // for messages: FILE:LINE: reason
    std::string text;
};

struct Conversion
{
    std::string text; // the whole address file
    std::size_t ranges = 0;
    std::size_t loadable = 0; // ranges whose first address starts with a digit 1 to 9
    std::vector<std::string> errors; // "FILE:LINE: reason"
};

Conversion convert(const std::vector<ImportInput> &inputs, InputFormat format,
    const CountryNames &names, std::string_view source);

// The source and licence named in a Tor geoip header, if the text has one.
std::string describeSource(const std::vector<ImportInput> &inputs);

// Writes text to path through a temporary file in the same directory, renamed into place, so
// the target is never half-written. Without force an existing file is kept and this fails.
// Returns an empty string on success, otherwise the reason.
std::string writeAtomically(const std::filesystem::path &path, std::string_view text, bool force);

struct ImportOptions
{
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path output = "ip.txt";
    std::filesystem::path isoCodes = "/usr/share/iso-codes/json/iso_3166-1.json";
    InputFormat format = InputFormat::Auto;
    std::string source; // empty: taken from the input's header
    bool force = false;
};

// The whole command: reads, converts, writes. Returns the exit status.
int runImport(const ImportOptions &options, std::ostream &out, std::ostream &err);
