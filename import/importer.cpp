#include "importer.h"

#include "binary_formats.h"
#include "compressed.h"
#include "country_names.h"
#include "files.h"
#include "progress.h"
#include "table_writer.h"
#include "terminal_text.h"
#include "text_formats.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace {

// GeoLite2 ships "X-Blocks-IPv4.csv" beside "X-Locations-en.csv".
std::filesystem::path locationsBeside(const std::filesystem::path &blocks)
{
    const std::string name = blocks.filename().string();
    const std::size_t at = name.find("-Blocks-");
    if (at == std::string::npos)
        return {};
    return blocks.parent_path() / (name.substr(0, at) + "-Locations-en.csv");
}

class Import final
{
public:
    Import(const ImportOptions &options, Progress &progress)
        : m_options(options)
        , m_progress(progress)
        , m_rows(options.keepUnknown)
    { }

    ImportReport run(std::ostream &out);

private:
    void fail(std::string what, std::string reason, Advice advice = Advice::None)
    {
        m_report.failures.push_back({ { std::move(what), std::move(reason) }, advice });
    }
    void fail(Failure failure) { m_report.failures.push_back({ std::move(failure) }); }
    // The output could not be written; where permissions forbade it, root may write it.
    void failToWrite(Failure failure)
    {
        const bool denied = failure.systemError == EACCES || failure.systemError == EPERM;
        m_report.failures.push_back({ std::move(failure), denied ? Advice::Root : Advice::None });
    }

    bool openInputs();
    bool openMembers(const InputFile &archive, Packing packing);
    bool readInputs();
    bool readInput(std::size_t index);
    bool readText(InputFile &input, InputFormat format, std::string &notice);
    bool loadLocations(const InputFile &blocks);
    std::string comment() const;
    void addLines(const TextReport &report);
    bool write(std::ostream &out, OutputFile &output);

    const ImportOptions &m_options;
    Progress &m_progress;
    RowCollector m_rows;
    ImportReport m_report;
    std::vector<InputFile> m_inputs;
    std::map<std::string, InputFile, std::less<>> m_members; // locations files of archives
    std::vector<std::string> m_notices;
    GeoLocations m_locations;
    bool m_locationsRead = false;
    bool m_locationsOk = false;
};

bool Import::openInputs()
{
    bool ok = true;
    for (const auto &path : m_options.inputs) {
        InputFile input;
        if (const Status opened = input.open(path); !opened) {
            fail(opened.failure());
            ok = false;
            continue;
        }
        const Packing packing = packingOf(input.head());
        if (packing == Packing::None)
            m_inputs.push_back(std::move(input));
        else
            ok = openMembers(input, packing) && ok;
    }
    if (m_inputs.size() > 0xFFFF) {
        fail({}, "too many inputs");
        return false;
    }
    return ok;
}

// A gzip file's one member is read as the file would be. Of a zip, the members that are tables
// are read, a GeoLite2 locations file is kept for its blocks, and the rest are named as skipped.
bool Import::openMembers(const InputFile &archive, Packing packing)
{
    const std::string archiveName = archive.name();
    Result<std::vector<Member>> members
        = unpack(packing, archive.fd(), archive.pipeBytes(), archiveName);
    if (!members) {
        fail(archiveName, members.failure().reason);
        return false;
    }
    const bool zip = packing == Packing::Zip;
    std::vector<std::string> skipped;
    for (Member &member : *members) {
        const std::string name = zip ? archiveName + ":" + member.name : archiveName;
        InputFile input;
        if (const Status opened
            = input.openMember(name, std::move(member.bytes), zip ? "zip" : "gzip");
            !opened) {
            fail(opened.failure());
            return false;
        }
        if (!zip || input.isRegular()) {
            m_inputs.push_back(std::move(input));
            continue;
        }
        const auto detected = detectTextFormat(input.text(), name);
        if (name.ends_with("-Locations-en.csv")) {
            m_members.emplace(name, std::move(input));
        } else if (!detected || detected->format == InputFormat::Auto || detected->line == 0) {
            skipped.push_back(member.name);
        } else {
            m_inputs.push_back(std::move(input));
        }
    }
    std::string list;
    for (const std::string &name : skipped)
        list.append(list.empty() ? "" : ", ").append(terminalText(name));
    if (zip && std::none_of(m_inputs.begin(), m_inputs.end(), [&](const InputFile &input) {
            return input.name().starts_with(archiveName + ":");
        })) {
        fail(archiveName,
            "no member of the zip is a table iptxt reads"
                + (list.empty() ? std::string(" (it is empty)") : "; it holds " + list));
        return false;
    }
    if (!skipped.empty())
        m_report.skipped.push_back({ archiveName, "skipped " + list + ": not tables" });
    return true;
}

bool Import::loadLocations(const InputFile &blocks)
{
    // Both blocks files share one locations file, read once.
    if (m_locationsRead)
        return m_locationsOk;
    m_locationsRead = true;
    std::filesystem::path path = m_options.locations;
    if (path.empty())
        path = locationsBeside(blocks.name());
    if (path.empty()
        || (m_options.locations.empty() && !m_members.contains(path.string())
            && !std::filesystem::exists(path))) {
        fail(blocks.name(), "GeoLite2 blocks need their locations", Advice::Locations);
        return false;
    }
    InputFile opened;
    const auto member = m_members.find(path.string());
    InputFile &file = member == m_members.end() ? opened : member->second;
    if (member == m_members.end()) {
        Status read = file.open(path);
        if (read)
            read = file.readAll();
        if (!read) {
            fail(read.failure());
            return false;
        }
    }
    TextReport report;
    m_locations = readGeoLocations(path.string(), file.text(), report);
    addLines(report);
    m_locationsOk = report.errors.empty();
    return m_locationsOk;
}

bool Import::readText(InputFile &input, InputFormat format, std::string &notice)
{
    if (const Status read = input.readAll(); !read) {
        fail(read.failure());
        return false;
    }
    std::size_t decidingLine = 0;
    std::string_view detectedName;
    if (format == InputFormat::Auto) {
        const Result<DetectedFormat> detected = detectTextFormat(input.text(), input.name());
        if (!detected) {
            fail(input.name(), detected.failure().reason, Advice::Locations);
            return false;
        }
        format = detected->format;
        decidingLine = detected->line;
        if (format == InputFormat::Auto) {
            const std::string unpacked = input.packing().empty()
                ? std::string()
                : " (unpacked from " + std::string(input.packing()) + ")";
            fail(input.name() + unpacked,
                "cannot tell its format from line " + std::to_string(decidingLine), Advice::Format);
            return false;
        }
        detectedName = formatName(format);
        format = readerOfDetected(format);
    }
    if (format == InputFormat::Cidr && m_options.country.empty()) {
        fail(input.name(), "a list of CIDR blocks needs a country", Advice::Country);
        return false;
    }
    if (format == InputFormat::Geolite2 && !loadLocations(input))
        return false;
    if (format == InputFormat::Geolite2) {
        notice = noticeOf(Source::Geolite2);
    } else if (format == InputFormat::Ip2location) {
        notice = noticeOf(Source::Ip2location);
    } else {
        notice = commentNotice(input.text());
        if (const auto source = sourceNamedIn(input.name()); notice.empty() && source)
            notice = noticeOf(*source);
    }
    // GeoLite2 writes one line per CIDR block: its neighbouring blocks of one country are joined,
    // as the trees of the binary formats are.
    m_rows.startInput(m_rows.input(), format == InputFormat::Geolite2);
    const TextRules rules { format, m_options.country, &m_locations, m_options.threads };
    TextReport report = readTextTable(input.name(), input.text(), rules, m_rows, m_progress);
    addLines(report);
    if (!report.errors.empty() && decidingLine > 0)
        m_report.toldFormats.push_back({ input.name(),
            "its format was told from line " + std::to_string(decidingLine) + " ("
                + std::string(detectedName) + ")" });
    input.dropText();
    return report.errors.empty();
}

bool Import::readInput(std::size_t index)
{
    InputFile &input = m_inputs[index];
    InputFormat format = m_options.format;
    if (format == InputFormat::Auto)
        format = detectBinaryFormat(input.head(), input.tail());
    const bool binary = format == InputFormat::Mmdb || format == InputFormat::Libloc;
    m_rows.startInput(static_cast<std::uint16_t>(index), binary);
    std::string notice;
    if (binary && !input.isRegular()) {
        fail(input.name(),
            "a " + std::string(formatName(format))
                + " database is read from a regular file, not from a pipe");
        return false;
    }
    if (binary) {
        const Result<std::string> read = format == InputFormat::Mmdb
            ? readMmdb(input.procPath(), input.name(), m_rows, m_progress)
            : readLibloc(input.fd(), input.name(), m_rows, m_progress);
        if (!read) {
            fail(input.name(), read.failure().reason);
            return false;
        }
        notice = *read;
    } else if (!readText(input, format, notice)) {
        return false;
    }
    m_notices.push_back(notice);
    if (m_rows.seenInInput() == 0) {
        fail(input.name(), "no ranges");
        return false;
    }
    return true;
}

bool Import::readInputs()
{
    // Room for the rows of every text input at once, so that a large table is never copied as
    // it grows.
    constexpr std::size_t shortestLine = 16; // "1.0.0.0,1.0.0.255,AU" is 21 bytes
    std::size_t textBytes = 0;
    for (const InputFile &input : m_inputs) {
        if (detectBinaryFormat(input.head(), input.tail()) == InputFormat::Auto)
            textBytes += input.size();
    }
    m_rows.expect(textBytes / shortestLine);
    bool ok = true;
    for (std::size_t i = 0; i < m_inputs.size(); ++i)
        ok = readInput(i) && ok;
    m_progress.finish();
    return ok && m_report.badLines.empty();
}

void Import::addLines(const TextReport &report)
{
    m_report.badLines.insert(m_report.badLines.end(), report.errors.begin(), report.errors.end());
    m_report.warnings.insert(
        m_report.warnings.end(), report.warnings.begin(), report.warnings.end());
}

std::string Import::comment() const
{
    if (!m_options.source.empty())
        return m_options.source;
    std::string text = "Made by iptxt import from";
    for (std::size_t i = 0; i < m_inputs.size(); ++i) {
        text.append(i ? ", " : " ").append(terminalText(m_inputs[i].name()));
        if (i < m_notices.size() && !m_notices[i].empty())
            text.append(" (").append(terminalText(m_notices[i])).append(")");
    }
    return text;
}

bool Import::write(std::ostream &out, OutputFile &output)
{
    std::vector<ImportedRow> &rows = m_rows.rows();
    const CountryNames names = CountryNames::fromIsoCodes(m_options.isoCodes);
    if (!m_rows.inOrder())
        sortRows(rows);
    splitAtFirstShown(rows);
    RowNames rowNames(names, m_rows.ownNames(), m_rows.ownLabels());
    rowNames.prepare(m_rows.codes());
    const std::string text = comment();
    std::uint64_t written = 0;
    const auto sent = [&](std::string_view bytes) {
        written += bytes.size();
        m_progress.update("writing " + m_options.output.string(), written, 0, "bytes");
    };
    if (m_options.output == "-") {
        const bool ok
            = writeTable(text, rows, rowNames, m_options.threads, [&](std::string_view bytes) {
                  sent(bytes);
                  return static_cast<bool>(out.write(bytes.data(), std::streamsize(bytes.size())));
              });
        m_progress.finish();
        if (!ok || !out.flush()) {
            fail({}, "cannot write to standard output");
            return false;
        }
        return true;
    }
    const Status filled = output.write([&](int fd) {
        off_t offset = 0;
        Status piece = Done {};
        writeTable(text, rows, rowNames, m_options.threads, [&](std::string_view bytes) {
            sent(bytes);
            piece = writeAll(fd, bytes);
            if (!piece)
                return false;
            // The disk starts on each piece while the next is made, so that the flush before
            // the rename has less to wait for.
            sync_file_range(fd, offset, static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
            offset += static_cast<off_t>(bytes.size());
            return true;
        });
        return piece;
    });
    m_progress.finish();
    if (!filled) {
        failToWrite(filled.failure());
        return false;
    }
    return true;
}

ImportReport Import::run(std::ostream &out)
{
    OutputFile output;
    if (m_options.output != "-") {
        if (const Status writable = output.check(m_options.output, m_options.force); !writable) {
            fail(writable.failure());
            return std::move(m_report);
        }
        if (const Status writable = output.checkDirectory(); !writable) {
            failToWrite(writable.failure());
            return std::move(m_report);
        }
    }
    if (!openInputs() || !readInputs())
        return std::move(m_report);
    if (m_rows.rows().empty()) {
        fail({}, "every range is of an unknown country; nothing written", Advice::KeepUnknown);
        return std::move(m_report);
    }
    if (!write(out, output))
        return std::move(m_report);
    const std::vector<ImportedRow> &rows = m_rows.rows();
    m_report.rows = rows.size();
    m_report.unknownLeftOut = m_rows.unknownLeftOut();
    m_report.hiddenFromViewer = countHiddenFromViewer(rows);
    m_report.overlapsAcrossInputs = countOverlapsAcrossInputs(rows);
    return std::move(m_report);
}

} // namespace

Status checkOptions(const ImportOptions &options)
{
    if (options.inputs.empty())
        return Failure { {}, "no input file" };
    if (holdsControlCharacter(options.source))
        return Failure { "--source", "may not hold line breaks or other control characters" };
    if (!options.country.empty()
        && (options.country.size() != 2 || !isCountryCode(options.country)
            || isUnknownCode(options.country)))
        return Failure { "--country",
            "needs a two-letter country code, not " + shortQuoted(options.country) };
    if (options.inputs.size() > 0xFFFF)
        return Failure { {}, "too many inputs" };
    return Done {};
}

ImportReport importTables(const ImportOptions &options, std::ostream &out, Progress &progress)
{
    if (const Status usable = checkOptions(options); !usable)
        return { { { usable.failure(), Advice::None } }, {}, {}, {}, {}, 0, 0, 0, 0 };
    try {
        return Import(options, progress).run(out);
    } catch (const std::exception &error) {
        return { { { { {}, error.what() }, Advice::None } }, {}, {}, {}, {}, 0, 0, 0, 0 };
    }
}
