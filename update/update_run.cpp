#include "update_run.h"

#include "address_file.h"
#include "address_index.h"
#include "digest.h"
#include "download_file.h"
#include "http_fetch.h"
#include "importer.h"
#include "index_cache.h"
#include "progress.h"
#include "signed_database.h"
#include "table.h"
#include "table_diff.h"
#include "terminal_text.h"
#include "update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace {

std::int64_t nowSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string dateText(std::int64_t seconds)
{
    if (seconds <= 0)
        return "never";
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts {};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// %Y, %m and %d in a URL are today's, for sources that name their files by the month.
std::string datedUrl(const std::string &url)
{
    if (url.find('%') == std::string::npos)
        return url;
    const std::time_t now = std::time(nullptr);
    std::tm parts {};
    gmtime_r(&now, &parts);
    std::string text;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && i + 1 < url.size() && std::strchr("Ymd", url[i + 1])) {
            char field[8];
            const char format[] = { '%', url[i + 1], '\0' };
            std::strftime(field, sizeof field, format, &parts);
            text += field;
            ++i;
        } else
            text += url[i];
    }
    return text;
}

FetchRequest requestFor(
    const UpdateConfig &config, const UpdateSource &source, const UpdateOptions &options)
{
    FetchRequest request;
    for (const std::string &url : source.urls)
        request.urls.push_back(datedUrl(url));
    // IPFire's mirrors share the load by being tried in random order, as its own client does.
    if (source.kind == SourceKind::Ipfire) {
        std::random_device seed;
        std::mt19937 random(seed());
        std::shuffle(request.urls.begin(), request.urls.end(), random);
    }
    request.caFile = source.caFile;
    request.user = source.accountId;
    request.password = source.licenseKey;
    request.userAgent = options.userAgent;
    request.maxSize = source.maxSize;
    request.connectTimeout = config.connectTimeout;
    request.lowSpeedLimit = config.lowSpeedLimit;
    request.lowSpeedTime = config.lowSpeedTime;
    request.attempts = config.attempts;
    request.retryDelay = config.retryDelay;
    return request;
}

// One source as this run has it.
struct Fetched
{
    const UpdateSource *source = nullptr;
    bool missing = false; // left out by --allow-missing
    bool unchanged = false; // the copy at hand is current
    std::optional<DownloadFile> file; // a new download, verified
    FetchAnswer answer;
    std::string digest; // of what is imported
    std::int64_t created = 0;
    std::filesystem::path input;
};

// The published digest of the download, checked against the one made as it was written (its
// SHA-256 first, then its MD5). A failure's reason says what differs.
Status checkDigest(const UpdateConfig &config, const UpdateSource &source,
    const UpdateOptions &options, const FetchAnswer &answer)
{
    std::string expected = source.sha256;
    const DigestKind kind = source.md5Url.empty() ? DigestKind::Sha256 : DigestKind::Md5;
    const char *kindName = kind == DigestKind::Sha256 ? "SHA-256" : "MD5";
    if (expected.empty() && (!source.sha256Url.empty() || !source.md5Url.empty())) {
        FetchRequest request = requestFor(config, source, options);
        request.urls = { datedUrl(source.md5Url.empty() ? source.sha256Url : source.md5Url) };
        request.maxSize = 1 << 16;
        std::string text;
        const Result<FetchAnswer> got = fetchText(request, text);
        if (!got)
            return Failure { .reason = "cannot fetch its " + std::string(kindName) + " from "
                    + got.failure().place.name + ": " + got.failure().reason };
        expected = digestIn(text, kind);
        if (expected.empty())
            return Failure { .reason = request.urls.front() + " holds no " + kindName };
    }
    if (expected.empty())
        return Done {};
    const std::size_t which = kind == DigestKind::Sha256 ? 0 : 1;
    if (answer.digests.size() <= which)
        return Failure { .reason = "its " + std::string(kindName) + " was not made" };
    const std::string &actual = answer.digests[which];
    if (actual != expected)
        return Failure { .reason = "its " + std::string(kindName) + " is " + actual + ", not "
                + expected + " as published" };
    return Done {};
}

// Fetches and verifies one source; a failure's reason is the line to log.
Status fetchSource(const UpdateConfig &config, const UpdateOptions &options,
    const StatePlace &place, const SourceState &state, Fetched &fetched)
{
    const UpdateSource &source = *fetched.source;
    const std::filesystem::path copy = place.copies / source.name;
    struct stat info
    {
    };
    const bool haveCopy
        = ::stat(copy.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !state.fetched.empty();
    FetchRequest request = requestFor(config, source, options);
    if (haveCopy) {
        request.etag = state.etag;
        request.lastModified = state.lastModified;
    }
    // Made as the body is written, in this order, rather than by reading it again.
    request.digests = { DigestKind::Sha256 };
    if (!source.md5Url.empty())
        request.digests.push_back(DigestKind::Md5);
    Result<DownloadFile> file = DownloadFile::create(place.copies / "incoming", source.name, true);
    if (!file)
        return Failure { .reason
            = "cannot download into " + file.failure().place.name + ": " + file.failure().reason };
    const Result<FetchAnswer> answer = fetchTo(request, file->fd());
    if (!answer)
        return Failure { .reason = answer.failure().place.name + ": " + answer.failure().reason };
    fetched.answer = *answer;
    if (answer->notModified) {
        fetched.unchanged = true;
        fetched.digest = state.fetched;
        fetched.created = state.created;
        fetched.input = copy;
        return Done {};
    }
    if (answer->size == 0)
        return Failure { .reason = answer->url + ": the server sent an empty file" };
    if (const Status checked = checkDigest(config, source, options, *answer); !checked)
        return Failure { .reason = answer->url + ": " + checked.failure().reason };
    // The digest of what is imported: the download's, unless it is unpacked below.
    std::string digest = answer->digests.empty() ? std::string() : answer->digests.front();
    if (!source.key.empty()) {
        Result<std::optional<DownloadFile>> unpacked = unpackedCopy(
            file->fd(), place.copies / "incoming", source.name + ".db", source.maxSize);
        if (!unpacked)
            return Failure { .reason = answer->url + ": " + unpacked.failure().reason };
        if (*unpacked) {
            file = std::move(**unpacked);
            digest.clear();
        }
        const Result<std::time_t> created = verifySignedDatabase(file->fd(), source.key);
        if (!created)
            return Failure { .reason = answer->url + ": " + created.failure().reason };
        // An older database would undo the changes since: a mirror that fell behind, or one that
        // serves an old file on purpose.
        if (state.created > 0 && *created < state.created)
            return Failure { .reason = answer->url + ": the database was made " + dateText(*created)
                    + ", before the one installed (" + dateText(state.created)
                    + "); an update never goes back" };
        fetched.created = *created;
    }
    if (digest.empty()) {
        const Result<std::string> made = fileDigest(file->fd(), DigestKind::Sha256);
        if (!made)
            return Failure { .reason = "cannot read the download: " + made.failure().reason };
        digest = *made;
    }
    fetched.digest = digest;
    if (haveCopy && digest == state.fetched) {
        // The server ignored the condition but sent the same file.
        fetched.unchanged = true;
        fetched.input = copy;
        return Done {};
    }
    fetched.input = file->path();
    fetched.file = std::move(*file);
    return Done {};
}

std::string sizeText(std::uint64_t bytes)
{
    return groupedDigits(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string percentText(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g %%", share * 100);
    return text;
}

double shareOf(const FamilyShare &share)
{
    return share.covered == 0 ? 0
                              : static_cast<double>(static_cast<long double>(share.changed)
                                  / static_cast<long double>(share.covered));
}

// The largest country moves, for the line of a refusal or an install.
std::string movesText(const TableDiff &diff)
{
    const DiffSummary summary = diffSummary(diff);
    std::string text;
    for (std::size_t i = 0; i < summary.countries.size() && i < 3; ++i) {
        const CountryChange &change = summary.countries[i];
        text += (i ? ", " : "; most moved: ") + terminalText(change.name) + " +"
            + groupedDigits(change.ipv4Gained) + " -" + groupedDigits(change.ipv4Lost) + " IPv4";
    }
    return text;
}

Status installTable(const std::string &from, const std::string &table)
{
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Failure {
            .reason = std::strerror(errno), .systemError = errno, .place = { .name = from }
        };
    struct stat old
    {
    };
    // The new table takes the old one's mode and owner, as import -o --force gives them.
    if (::stat(table.c_str(), &old) == 0) {
        if (::fchmod(fd, old.st_mode & 07777) != 0
            || (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)) {
            const int error = errno;
            ::close(fd);
            return Failure {
                .reason = std::strerror(error), .systemError = error, .place = { .name = from }
            };
        }
    } else
        ::fchmod(fd, 0644);
    // Its rows are on disk already: the import flushed them before it named the file.
    ::close(fd);
    if (::rename(from.c_str(), table.c_str()) != 0)
        return Failure {
            .reason = std::strerror(errno), .systemError = errno, .place = { .name = table }
        };
    const std::string directory = std::filesystem::path(table).parent_path().string();
    if (const int dir
        = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return Done {};
}

bool makeDirectory(const std::filesystem::path &path, const UpdateLog &log)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) {
        log("cannot make " + terminalText(path.string()) + ": " + error.message());
        return false;
    }
    return true;
}

} // namespace

UpdateOutcome runUpdate(
    const UpdateConfig &config, const UpdateOptions &options, const UpdateLog &log)
{
    const StatePlace place = statePlace(options.stateDirectory, config.path);
    if (!makeDirectory(place.copies / "incoming", log))
        return { UpdateEnd::Failed, {} };
    UpdateState state = readUpdateState(place.file);
    const std::int64_t now = nowSeconds();

    std::vector<Fetched> sources;
    bool failed = false;
    for (const UpdateSource &source : config.sources) {
        Fetched fetched;
        fetched.source = &source;
        const SourceState &known = state.sources[source.name];
        const Status done = fetchSource(config, options, place, known, fetched);
        const std::string name = terminalText(source.name);
        if (!done) {
            if (std::find(options.allowMissing.begin(), options.allowMissing.end(), source.name)
                != options.allowMissing.end()) {
                log(name + ": left out (--allow-missing): " + terminalText(done.failure().reason));
                fetched.missing = true;
                sources.push_back(std::move(fetched));
                continue;
            }
            log(name + ": failed: " + terminalText(done.failure().reason));
            failed = true;
            break;
        }
        if (fetched.unchanged)
            log(name + ": not changed"
                + (fetched.answer.lastModified.empty()
                        ? std::string()
                        : " since " + terminalText(fetched.answer.lastModified)));
        else
            log(name + ": fetched " + sizeText(fetched.answer.size) + " from "
                + terminalText(fetched.answer.url) + ", verified");
        sources.push_back(std::move(fetched));
    }
    if (failed) {
        log("table: left as it is, since a source failed (--allow-missing NAME goes on without "
            "it)");
        return { UpdateEnd::SourceFailed, {} };
    }

    struct stat tableInfo
    {
    };
    const bool haveTable
        = ::stat(config.table.c_str(), &tableInfo) == 0 && S_ISREG(tableInfo.st_mode);
    const bool current
        = haveTable && std::all_of(sources.begin(), sources.end(), [&](const Fetched &fetched) {
              return !fetched.missing && fetched.unchanged
                  && state.sources[fetched.source->name].installed == fetched.digest;
          });
    const auto saveState = [&](bool installed) {
        if (options.dryRun)
            return true;
        for (Fetched &fetched : sources) {
            if (fetched.missing)
                continue;
            SourceState &known = state.sources[fetched.source->name];
            known.checked = now;
            if (!fetched.unchanged) {
                const std::filesystem::path copy = place.copies / fetched.source->name;
                if (const Status kept = fetched.file->keepAs(copy); !kept) {
                    log(terminalText(fetched.source->name)
                        + ": cannot keep the download: " + kept.failure().reason);
                    return false;
                }
                known.changed = now;
                known.fetched = fetched.digest;
                known.etag = fetched.answer.etag;
                known.lastModified = fetched.answer.lastModified;
                known.size = fetched.answer.size;
                fetched.input = copy;
            }
            if (installed) {
                known.installed = fetched.digest;
                if (fetched.created > 0)
                    known.created = fetched.created;
            }
        }
        if (const Status written = writeUpdateState(place.file, state); !written) {
            log("cannot write the state " + terminalText(place.file.string()) + ": "
                + written.failure().reason);
            return false;
        }
        return true;
    };
    if (current) {
        log("table: " + terminalText(config.table) + " is current");
        return { saveState(false) ? UpdateEnd::Current : UpdateEnd::Failed, {} };
    }

    // The import, into a new table beside the old one; in a dry run, into the state directory.
    ImportOptions import;
    std::string format;
    for (const Fetched &fetched : sources) {
        if (fetched.missing)
            continue;
        import.inputs.push_back(fetched.input);
        if (!fetched.source->country.empty())
            import.country = fetched.source->country;
        format
            = format.empty() || format == fetched.source->format ? fetched.source->format : "auto";
    }
    if (import.inputs.empty()) {
        log("table: left as it is: no source was fetched");
        return { UpdateEnd::SourceFailed, {} };
    }
    if (!format.empty())
        import.format = formatsByName().at(format);
    // As iptxt import runs: a large table reads and writes about four times as fast on eight
    // threads.
    import.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    import.force = true;
    std::optional<DownloadFile> dryTable;
    const std::string newTable = config.table + ".new";
    if (options.dryRun) {
        Result<DownloadFile> file = DownloadFile::create(place.copies / "incoming", "ip.txt", true);
        if (!file) {
            log("cannot write into " + terminalText(file.failure().place.name) + ": "
                + file.failure().reason);
            return { UpdateEnd::Failed, {} };
        }
        import.output = file->path();
        dryTable = std::move(*file);
    } else
        import.output = newTable;
    const auto dropNew = [&] {
        if (!options.dryRun)
            ::unlink(newTable.c_str());
    };
    std::ostringstream quiet;
    Progress progress(quiet, false);
    std::ostringstream unused;
    const ImportReport report = importTables(import, unused, progress);
    if (!report.written()) {
        // The whole line is made safe, its reasons too, as this log has always shown them.
        for (const ImportFailure &problem : report.failures)
            log(terminalText(failureMessage("import", problem.failure)));
        for (std::size_t i = 0; i < report.badLines.size() && i < 5; ++i)
            log(terminalText(failureMessage("import", report.badLines[i])));
        log("table: left as it is, since the import failed");
        dropNew();
        return { UpdateEnd::Failed, {} };
    }

    // A table of no address is never installed, however it came about.
    if (report.rows == 0) {
        log("table: refused: the new table holds no address; left as it is");
        dropNew();
        return { UpdateEnd::Refused, {} };
    }
    std::string change = "a new table of " + groupedDigits(report.rows) + " rows";
    bool over = false;
    if (haveTable) {
        // The guard: how much of the address space the new table gives another country. Each
        // table goes once its answers are made, as with iptxt diff, so that the two are never
        // in memory whole at once.
        CountryNames names;
        std::size_t rowCounts[2] = {};
        std::optional<TableAnswers> answers[2];
        const std::string paths[2] = { config.table, import.output.string() };
        for (int i = 0; i < 2; ++i) {
            const Result<Table> table = Table::open(paths[i], paths[i]);
            if (!table) {
                log("table: cannot read " + terminalText(paths[i]) + ": "
                    + loadFailureMessage(table.failure()));
                dropNew();
                return { UpdateEnd::Failed, {} };
            }
            answers[i] = tableAnswers(*table, names);
            rowCounts[i] = answers[i]->rowCount;
        }
        if (answers[1]->ipv4.empty() && answers[1]->ipv6.empty()) {
            log("table: refused: the new table holds no address; left as it is");
            dropNew();
            return { UpdateEnd::Refused, {} };
        }
        const TableDiff diff = diffAnswers(*answers[0], *answers[1], std::move(names));
        const double share = std::max(shareOf(diff.ipv4), shareOf(diff.ipv6_64));
        over = config.maxChange && share > *config.maxChange;
        change = percentText(shareOf(diff.ipv4)) + " of IPv4 addresses and "
            + percentText(shareOf(diff.ipv6_64)) + " of IPv6 /64 networks change country, "
            + groupedDigits(rowCounts[0]) + " rows before, " + groupedDigits(rowCounts[1])
            + " after" + movesText(diff);
    }
    if (options.dryRun) {
        log("table: would " + std::string(over && !options.forceChange ? "be refused" : "change")
            + ": " + change);
        return { over && !options.forceChange ? UpdateEnd::Refused : UpdateEnd::DryRun, {} };
    }
    if (over && !options.forceChange) {
        saveState(false);
        log("table: refused: " + change + ", over max-change "
            + percentText(config.maxChange.value_or(1)) + "; the new table is kept as "
            + terminalText(newTable) + " (iptxt diff shows it; --force-change installs it)");
        return { UpdateEnd::Refused, newTable };
    }
    if (const Status installed = installTable(newTable, config.table); !installed) {
        log("table: cannot install " + terminalText(installed.failure().place.name) + ": "
            + installed.failure().reason);
        dropNew();
        return { UpdateEnd::Failed, {} };
    }
    log("table: installed " + terminalText(config.table) + ": " + change);
    if (!saveState(true))
        return { UpdateEnd::Failed, {} };
    static_cast<void>(buildInstalledIndex(config.table));
    return { UpdateEnd::Installed, {} };
}

Status buildInstalledIndex(const std::string &table)
{
    const CachePlace place = cacheToWrite(table);
    if (place.path.empty())
        return Done {};
    // Read a part at a time: the update has let the imported rows go, and its peak stays the
    // import's rather than that and a whole table more.
    const Result<Table> installed = Table::open(table, table);
    if (!installed)
        return installed.failure();
    return writeIndexCacheInParts(*installed, place);
}

std::vector<std::string> updateStatus(
    const UpdateConfig &config, const std::filesystem::path &stateDirectory, std::int64_t now)
{
    const StatePlace place = statePlace(stateDirectory, config.path);
    UpdateState state = readUpdateState(place.file);
    std::vector<std::string> lines;
    for (const UpdateSource &source : config.sources) {
        const SourceState &known = state.sources[source.name];
        std::string line = terminalText(source.name) + ": checked " + dateText(known.checked)
            + ", changed " + dateText(known.changed) + ", " + sizeText(known.size)
            + ", Last-Modified "
            + (known.lastModified.empty() ? "unknown" : terminalText(known.lastModified));
        if (known.changed > 0 && now - known.changed > config.staleAfter)
            line += "; warning: not changed for " + std::to_string((now - known.changed) / 86400)
                + " days, longer than stale-after";
        else if (known.changed == 0)
            line += "; warning: never fetched";
        lines.push_back(line);
    }
    struct stat info
    {
    };
    if (::stat(config.table.c_str(), &info) == 0)
        lines.push_back("table: " + terminalText(config.table) + ", "
            + std::to_string((now - info.st_mtime) / 86400) + " days old, changed "
            + dateText(info.st_mtime));
    else
        lines.push_back("table: " + terminalText(config.table) + " is not installed");
    return lines;
}
