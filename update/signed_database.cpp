#include "signed_database.h"

#include "libloc_check.h"
#include "shared_library.h"

extern "C" {
#include <libloc/database.h>
#include <libloc/libloc.h>
}
#include <archive.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Archive
{
    decltype(&archive_read_new) readNew = nullptr;
    decltype(&archive_read_support_filter_all) allFilters = nullptr;
    decltype(&archive_read_support_format_raw) rawFormat = nullptr;
    decltype(&archive_read_open_fd) openFd = nullptr;
    decltype(&archive_read_next_header) nextHeader = nullptr;
    decltype(&archive_read_data) data = nullptr;
    decltype(&archive_read_free) free = nullptr;
    decltype(&archive_error_string) error = nullptr;
    Status loaded = Done {};
};

const Archive &archiveLibrary()
{
    static const Archive loaded = [] {
        static SharedLibrary library("libarchive.so.13");
        Archive f;
        library.bind(f.readNew, "archive_read_new");
        library.bind(f.allFilters, "archive_read_support_filter_all");
        library.bind(f.rawFormat, "archive_read_support_format_raw");
        library.bind(f.openFd, "archive_read_open_fd");
        library.bind(f.nextHeader, "archive_read_next_header");
        library.bind(f.data, "archive_read_data");
        library.bind(f.free, "archive_read_free");
        library.bind(f.error, "archive_error_string");
        f.loaded = library.loaded();
        return f;
    }();
    return loaded;
}

struct Loc
{
    decltype(&loc_new) newContext = nullptr;
    decltype(&loc_unref) unrefContext = nullptr;
    decltype(&loc_set_log_fn) setLogFunction = nullptr;
    decltype(&loc_database_new) newDatabase = nullptr;
    decltype(&loc_database_unref) unrefDatabase = nullptr;
    decltype(&loc_database_verify) verify = nullptr;
    decltype(&loc_database_created_at) createdAt = nullptr;
    Status loaded = Done {};
};

const Loc &loc()
{
    static const Loc loaded = [] {
        static SharedLibrary library("libloc.so.1");
        Loc f;
        library.bind(f.newContext, "loc_new");
        library.bind(f.unrefContext, "loc_unref");
        library.bind(f.setLogFunction, "loc_set_log_fn");
        library.bind(f.newDatabase, "loc_database_new");
        library.bind(f.unrefDatabase, "loc_database_unref");
        library.bind(f.verify, "loc_database_verify");
        library.bind(f.createdAt, "loc_database_created_at");
        f.loaded = library.loaded();
        return f;
    }();
    return loaded;
}

// libloc's messages would go to stderr; its return values say enough.
void quiet(struct loc_ctx *, int, const char *, int, const char *, const char *, va_list)
{ }

bool packed(int fd)
{
    unsigned char head[6] = {};
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
        return false;
    return (head[0] == 0xFD && std::memcmp(head + 1, "7zXZ", 4) == 0)
        || (head[0] == 0x1F && head[1] == 0x8B) || std::memcmp(head, "BZh", 3) == 0;
}

} // namespace

Result<std::optional<DownloadFile>> unpackedCopy(
    int fd, const std::filesystem::path &directory, const std::string &name, std::uint64_t maxSize)
{
    if (!packed(fd))
        return std::optional<DownloadFile> {};
    const Archive &f = archiveLibrary();
    if (!f.loaded)
        return f.loaded.failure();
    Result<DownloadFile> out = DownloadFile::create(directory, name);
    if (!out)
        return out.failure();
    const int in = ::dup(fd);
    if (in < 0 || ::lseek(in, 0, SEEK_SET) != 0)
        return Failure { {}, std::strerror(errno), errno };
    struct archive *reader = f.readNew();
    f.allFilters(reader);
    f.rawFormat(reader);
    archive_entry *entry = nullptr;
    std::string problem;
    if (f.openFd(reader, in, 1 << 16) != ARCHIVE_OK || f.nextHeader(reader, &entry) != ARCHIVE_OK)
        problem = f.error(reader) ? f.error(reader) : "cannot be unpacked";
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    while (problem.empty()) {
        const la_ssize_t got = f.data(reader, buffer.data(), buffer.size());
        if (got < 0) {
            problem = f.error(reader) ? f.error(reader) : "cannot be unpacked";
            break;
        }
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        // A small file that unpacks to far more is refused as it grows, not once it is whole.
        if (total > maxSize) {
            problem = "unpacks to more than max-size (" + std::to_string(maxSize) + " bytes)";
            break;
        }
        for (la_ssize_t done = 0; done < got;) {
            const ssize_t wrote
                = ::write(out->fd(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                problem = std::string("cannot write the unpacked file: ") + std::strerror(errno);
                break;
            }
            done += wrote;
        }
    }
    f.free(reader);
    ::close(in);
    if (!problem.empty())
        return Failure { {}, "the packed file " + problem };
    return std::optional<DownloadFile>(std::move(*out));
}

Result<std::time_t> verifySignedDatabase(int fd, const std::string &keyFile)
{
    if (const Result<std::size_t> checked = checkLocationDatabase(fd); !checked)
        return Failure { {},
            "not a location database libloc can read safely: " + checked.failure().reason };
    const Loc &f = loc();
    if (!f.loaded)
        return f.loaded.failure();
    FILE *key = std::fopen(keyFile.c_str(), "re");
    if (key == nullptr)
        return Failure { {}, "cannot read the key " + keyFile + ": " + std::strerror(errno),
            errno };
    const int copy = ::dup(fd);
    FILE *file = copy >= 0 ? ::fdopen(copy, "r") : nullptr;
    if (file == nullptr) {
        std::fclose(key);
        return Failure { {}, std::strerror(errno), errno };
    }
    struct loc_ctx *context = nullptr;
    struct loc_database *database = nullptr;
    std::string problem;
    std::time_t created = 0;
    if (f.newContext(&context) != 0)
        problem = "libloc cannot start";
    else {
        f.setLogFunction(context, quiet);
        if (f.newDatabase(context, &database, file) != 0)
            problem = "libloc cannot open it as a location database";
        else if (f.verify(database, key) != 0)
            problem = "its signature does not match the key " + keyFile;
        else
            created = f.createdAt(database);
    }
    if (database != nullptr)
        f.unrefDatabase(database);
    if (context != nullptr)
        f.unrefContext(context);
    std::fclose(file);
    std::fclose(key);
    if (!problem.empty())
        return Failure { {}, problem };
    return created;
}
