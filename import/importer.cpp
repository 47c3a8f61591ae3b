#include "importer.h"

#include "binary_formats.h"
#include "compressed.h"
#include "country_names.h"
#include "files.h"
#include "progress.h"
#include "table_writer.h"
#include "terminal_text.h"
#include "text_formats.h"
#include "trimmed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <unordered_set>

namespace {

// GeoLite2 ships "X-Blocks-IPv4.csv" beside "X-Locations-en.csv".
std::filesystem::path locationsBeside(const std::filesystem::path &blocks)
{
    // Works for zip members too: "g.zip:d/X-Blocks-IPv6.csv" gives "g.zip:d/X-Locations-en.csv",
    // the key under which openMembers() keeps that file. The IPv4 and IPv6 blocks lead to the same
    // path.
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
    void fail(Failure failure, Advice advice = Advice::None)
    {
        m_report.failures.push_back({ std::move(failure), advice });
    }
    // A failure of the input, member or archive named name.
    void fail(std::string name, std::string reason, Advice advice = Advice::None)
    {
        fail(Failure { .reason = std::move(reason), .place = { .name = std::move(name) } }, advice);
    }
    // The output could not be written; where permissions forbade it, root may write it.
    void failToWrite(Failure failure)
    {
        const bool denied = failure.systemError == EACCES || failure.systemError == EPERM;
        m_report.failures.push_back({ std::move(failure), denied ? Advice::Root : Advice::None });
    }

    bool openInputs();
    bool openMembers(const InputFile &archive);
    Result<bool> openMember(Unpacker &unpacker, const std::string &name,
        const std::string &memberName, std::string_view packing);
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
    // m_locationsRead says an attempt was made, m_locationsOk how it ended, so that a second
    // blocks file neither reads the locations again nor reports their failure twice.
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
        if (packingOf(input.head()).empty())
            m_inputs.push_back(std::move(input));
        else
            ok = openMembers(input) && ok;
    }
    if (m_inputs.size() > 0xFFFF) {
        fail(Failure { .reason = "too many inputs" });
        return false;
    }
    return ok;
}

// How many of a member's first bytes are inflated to tell whether it is a table: its first lines
// up to a line feed after headSpan, but never more than longestHead.
constexpr std::size_t headSpan = 1 << 16;
constexpr std::size_t longestHead = 1 << 20;

Result<bool> readHead(Unpacker &unpacker, FileBytes &bytes)
{
    for (;;) {
        const std::size_t before = bytes.size();
        const std::size_t most = before < headSpan ? headSpan - before : 4096;
        const Result<bool> more = unpacker.read(bytes, most);
        if (!more || !*more)
            return more;
        const std::string_view read(bytes.data(), bytes.size());
        if (bytes.size() >= longestHead
            || (bytes.size() >= headSpan
                && read.find('\n', std::max(before, headSpan)) != std::string_view::npos))
            return true;
    }
}

// Reads on past a member's head, which holds no line to tell its format by, while its lines are
// blank or comments: those are kept in a file on disk rather than in memory, so that a member of
// nothing else takes none however far it inflates. True once a line shows that is neither, with
// every byte read appended to bytes; false at the member's end, bytes left as they were.
Result<bool> readPastNotes(Unpacker &unpacker, FileBytes &bytes)
{
    // Where the head's last line, cut at its end, stands: its start only ends in a line end.
    bool lineStart = true;
    bool inComment = false;
    const std::string_view head(bytes.data(), bytes.size());
    const std::size_t lastEnd = head.find_last_of("\r\n");
    const auto scan = [&](std::string_view text) {
        for (const char c : text) {
            if (c == '\r' || c == '\n') {
                lineStart = true;
                inComment = false;
            } else if (inComment || (lineStart && isSpaceOrTab(c))) {
                continue;
            } else if (lineStart && c == '#') {
                inComment = true;
            } else {
                return true;
            }
        }
        return false;
    };
    if (scan(head.substr(lastEnd == std::string_view::npos ? 0 : lastEnd)))
        return true;
    FileDescriptor notes = scratchFile();
    if (notes.get() < 0)
        return Failure { .reason = std::strerror(errno), .systemError = errno };
    std::size_t kept = 0;
    FileBytes part;
    for (;;) {
        part.clear();
        const Result<bool> more = unpacker.read(part, 1 << 18);
        if (!more)
            return more.failure();
        if (!*more)
            return false;
        const std::string_view read(part.data(), part.size());
        if (scan(read))
            break;
        if (const Status written = writeAll(notes.get(), read); !written)
            return written.failure();
        kept += read.size();
    }
    const std::size_t before = bytes.size();
    bytes.resize(before + kept);
    for (std::size_t at = 0; at < kept;) {
        const ssize_t n
            = ::pread(notes.get(), bytes.data() + before + at, kept - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failure { .reason = std::strerror(n < 0 ? errno : EIO),
                .systemError = n < 0 ? errno : EIO };
        at += static_cast<std::size_t>(n);
    }
    bytes.insert(bytes.end(), part.begin(), part.end());
    return true;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size()
        && lowerAscii(text.substr(text.size() - suffix.size())) == suffix;
}

// Whether bytes that are not a table may still begin a database, whose marker is at its end:
// a database's first bytes are its search tree, of many different byte values, where a bomb's
// are one byte over and over.
bool mayBeginDatabase(std::string_view head)
{
    bool seen[256] = {};
    std::size_t values = 0;
    for (const char c : head) {
        auto &each = seen[static_cast<unsigned char>(c)];
        values += each ? 0 : 1;
        each = true;
    }
    return values >= 32;
}

// The first few names of a list, and how many more there are.
class NameList final
{
public:
    void add(const std::string &name)
    {
        if (m_count++ < shown)
            m_text.append(m_text.empty() ? "" : ", ").append(terminalText(name));
    }
    std::size_t count() const { return m_count; }
    bool few() const { return m_count <= shown; }
    // "A, B": every name; "N members: A, B, ... and M more" when there are more than a few.
    std::string text(std::string_view what) const
    {
        if (m_count <= shown)
            return m_text;
        return groupedDigits(m_count) + " " + std::string(what) + ": " + m_text + " and "
            + groupedDigits(m_count - shown) + " more";
    }

private:
    static constexpr std::size_t shown = 5;
    std::size_t m_count = 0;
    std::string m_text;
};

// Of a compressed file, its one member is read as the file would be. Of a zip or a tar, the
// members that are tables or databases are read, a GeoLite2 locations file is kept for its
// blocks, and the rest are named as skipped. Each member's first bytes tell which it is before
// more of it is inflated: a member that is not read is skipped, not unpacked.
bool Import::openMembers(const InputFile &archive)
{
    const std::string archiveName = archive.name();
    Unpacker unpacker;
    if (const Status opened = unpacker.open(archive.fd(), archive.pipeBytes(), archiveName);
        !opened) {
        fail(named(opened.failure(), archiveName));
        return false;
    }
    std::unordered_set<std::string> names;
    NameList skipped;
    bool anyRead = false;
    for (;;) {
        Result<std::optional<MemberEntry>> entry = unpacker.next();
        if (!entry) {
            fail(named(entry.failure(), archiveName));
            return false;
        }
        if (!*entry)
            break;
        const MemberEntry &member = **entry;
        const bool inArchive = unpacker.holdsMembers();
        const std::string_view packing = unpacker.packing();
        if (inArchive && (member.name.empty() || member.name.ends_with('/')))
            continue;
        const std::string name = inArchive ? archiveName + ":" + member.name : archiveName;
        if (!member.regular) {
            skipped.add(member.name);
            continue;
        }
        if (inArchive && !names.insert(member.name).second) {
            fail(archiveName,
                "holds two members named " + terminalText(member.name)
                    + "; which of them to read cannot be told");
            return false;
        }
        if (member.encrypted) {
            fail(name, "is encrypted; iptxt reads no encrypted member");
            return false;
        }
        const Result<bool> taken = openMember(unpacker, name, member.name, packing);
        if (!taken) {
            // The unpacker's reasons name the member themselves, at the archive.
            fail(named(taken.failure(), archiveName),
                taken.failure().systemError == -1 ? Advice::Format : Advice::None);
            return false;
        }
        if (*taken)
            anyRead = true;
        else
            skipped.add(member.name);
    }
    if (!unpacker.holdsMembers() && !anyRead) {
        // libarchive takes a stream of zero bytes for the end of an empty tar.
        fail(archiveName + " (unpacked from " + std::string(unpacker.packing()) + ")",
            "begins with blocks of zero bytes, which end a tar archive: it holds no table");
        return false;
    }
    const std::string list = skipped.text("members");
    if (unpacker.holdsMembers() && !anyRead) {
        fail(archiveName,
            "no member of the " + std::string(unpacker.packing()) + " is a table iptxt reads"
                + (list.empty() ? std::string(" (it is empty)") : "; it holds " + list));
        return false;
    }
    if (skipped.count() > 0)
        m_report.skipped.push_back({ .reason = "skipped "
                + (skipped.few() ? list + ": not tables"
                                 : skipped.text("members that are not tables")),
            .place = { .name = archiveName } });
    return true;
}

// The member the unpacker is at: true when it is read (an input, or a locations file), false
// when it is to be named as skipped, or why it cannot be read (systemError -1 when its format
// cannot be told).
Result<bool> Import::openMember(Unpacker &unpacker, const std::string &name,
    const std::string &memberName, std::string_view packing)
{
    const bool inArchive = unpacker.holdsMembers();
    FileBytes bytes;
    const Result<bool> more = readHead(unpacker, bytes);
    if (!more)
        return more.failure();
    const std::string_view head(bytes.data(), bytes.size());
    const InputFormat forced = m_options.format;
    // --format names the format of a compressed file's one member; an archive's members are told
    // apart by their own bytes and names.
    const bool named = head.starts_with("LOCDBXX") || endsWithNoCase(memberName, ".mmdb");
    const bool database = inArchive || forced == InputFormat::Auto
        ? named
        : forced == InputFormat::Mmdb || forced == InputFormat::Libloc;
    const auto unpackToFile = [&]() -> Result<bool> {
        // libmaxminddb and libloc open files: the database goes into one of its own, on disk, so
        // that bytes that only look like a database's take no memory however far they inflate.
        FileDescriptor file = scratchFile();
        if (file.get() < 0)
            return Failure { .reason = std::strerror(errno), .systemError = errno };
        if (const Status written = writeAll(file.get(), head); !written)
            return written.failure();
        if (const Status rest = unpacker.copyRest(file.get()); !rest)
            return rest.failure();
        InputFile input;
        if (const Status opened = input.openUnpacked(name, std::move(file), packing); !opened)
            return opened.failure();
        m_inputs.push_back(std::move(input));
        return true;
    };
    if (database)
        return unpackToFile();
    const auto wholeText = [&]() -> Result<InputFile> {
        if (const Status rest = unpacker.readRest(bytes, true); !rest)
            return rest.failure();
        InputFile input;
        if (const Status opened = input.openMember(name, std::move(bytes), packing); !opened)
            return opened.failure();
        return input;
    };
    const auto asInput = [&]() -> Result<bool> {
        Result<InputFile> input = wholeText();
        if (!input)
            return input.failure();
        m_inputs.push_back(std::move(*input));
        return true;
    };
    if (inArchive && memberName.ends_with("-Locations-en.csv")) {
        Result<InputFile> input = wholeText();
        if (!input)
            return input.failure();
        m_members.emplace(name, std::move(*input));
        return true;
    }
    if (!inArchive && forced != InputFormat::Auto)
        return asInput();
    Result<DetectedFormat> detected = detectTextFormat(head, name);
    // A first line longer than the head is no table's: its format cannot be told from it.
    if (detected && *more && head.find('\n') == std::string_view::npos)
        detected = DetectedFormat { InputFormat::Auto, 1 };
    if (detected && detected->line == 0 && *more) {
        // Nothing to tell from in its first lines: then, as with a plain file, from all of them,
        // unless all the others are blank or comments too, which tell no more than these did.
        const Result<bool> told = readPastNotes(unpacker, bytes);
        if (!told)
            return told.failure();
        if (!*told) {
            if (inArchive)
                return false;
            InputFile input;
            if (const Status opened = input.openMember(name, std::move(bytes), packing); !opened)
                return opened.failure();
            m_inputs.push_back(std::move(input));
            return true;
        }
        Result<InputFile> input = wholeText();
        if (!input)
            return input.failure();
        detected = detectTextFormat(input->text(), name);
        const bool table = detected && detected->format != InputFormat::Auto && detected->line > 0;
        if (!inArchive || table)
            m_inputs.push_back(std::move(*input));
        return !inArchive || table;
    }
    const bool table = detected && detected->format != InputFormat::Auto && detected->line > 0;
    if (inArchive) {
        // A table's members, and a database that its head alone cannot show, are read whole.
        return table ? asInput() : false;
    }
    if (table || !*more || !detected)
        return asInput();
    // Not a table by its first lines, and more of it to come: a database whose marker is at its
    // end, or not worth unpacking further.
    if (mayBeginDatabase(head)) {
        const Result<bool> unpacked = unpackToFile();
        if (!unpacked
            || detectBinaryFormat(m_inputs.back().head(), m_inputs.back().tail())
                != InputFormat::Auto)
            return unpacked;
        m_inputs.pop_back();
    }
    return Failure { .reason = "cannot tell its format from line " + std::to_string(detected->line),
        .systemError = -1,
        .place = { .name = name + " (unpacked from " + std::string(packing) + ")" } };
}

bool Import::loadLocations(const InputFile &blocks)
{
    // Both blocks files share one locations file, read once.
    if (m_locationsRead)
        return m_locationsOk;
    // Set before the attempt, so that every early return below is remembered as a failure.
    m_locationsRead = true;
    std::filesystem::path path = m_options.locations;
    if (path.empty())
        path = locationsBeside(blocks.name());
    // Only a path worked out from the blocks' name is looked for here. One given in the options
    // goes on to open(), whose failure then tells what is wrong with it.
    if (path.empty()
        || (m_options.locations.empty() && !m_members.contains(path.string())
            && !std::filesystem::exists(path))) {
        fail(blocks.name(), "GeoLite2 blocks need their locations", Advice::Locations);
        return false;
    }
    InputFile opened;
    const auto member = m_members.find(path.string());
    // Refers either to the unpacked member, whose text is at hand, or to the local file, which has
    // yet to be opened and read.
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
            fail(detected.failure(), Advice::Locations);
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
        m_report.toldFormats.push_back({ .reason = "its format was told from line "
                + std::to_string(decidingLine) + " (" + std::string(detectedName) + ")",
            .place = { .name = input.name() } });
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
            ? readMmdb(input.procPath(), input.name(), m_rows, m_progress, m_options.threads)
            : readLibloc(input.fd(), input.name(), m_rows, m_progress);
        if (!read) {
            fail(read.failure());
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
    // Dividing by less than a usual line's length reserves too much rather than too little: 95
    // lines of 22 bytes make 2090 bytes and room for 130 rows.
    m_rows.expect(textBytes / shortestLine);
    bool ok = true;
    // readInput() stands before "&& ok", so that the later inputs are read and their bad lines
    // reported too.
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
    m_report.moreBadLines += report.moreErrors;
    m_report.moreWarnings += report.moreWarnings;
}

std::string Import::comment() const
{
    // A source given in the options replaces the whole text, notices included. Otherwise the line
    // reads like "Made by iptxt import from a.csv (NOTICE), b.csv".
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
    ImportedRows &rows = m_rows.rows();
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
            fail(Failure { .reason = "cannot write to standard output" });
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
        fail(Failure { .reason = "every range is of an unknown country; nothing written" },
            Advice::KeepUnknown);
        return std::move(m_report);
    }
    if (!write(out, output))
        return std::move(m_report);
    const ImportedRows &rows = m_rows.rows();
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
        return Failure { .reason = "no input file" };
    if (holdsControlCharacter(options.source))
        return Failure { .reason = "may not hold line breaks or other control characters",
            .place = { .name = "--source" } };
    if (!options.country.empty()
        && (options.country.size() != 2 || !isCountryCode(options.country)
            || isUnknownCode(options.country)))
        return Failure { .reason
            = "needs a two-letter country code, not " + shortQuoted(options.country),
            .place = { .name = "--country" } };
    if (options.inputs.size() > 0xFFFF)
        return Failure { .reason = "too many inputs" };
    return Done {};
}

ImportReport importTables(const ImportOptions &options, std::ostream &out, Progress &progress)
{
    ImportReport failed;
    if (const Status usable = checkOptions(options); !usable) {
        failed.failures.push_back({ .failure = usable.failure() });
        return failed;
    }
    try {
        return Import(options, progress).run(out);
    } catch (const std::exception &error) {
        failed.failures.push_back({ .failure = Failure { .reason = error.what() } });
        return failed;
    }
}
