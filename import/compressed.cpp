/*
 * Recognises gzip and zip data by its first bytes and unpacks it into members held in memory.
 * unpack sends gzip to gunzip, which streams blocks from Source through zlib into a single member,
 * and zip to unzip, which lets libzip walk the archive and reads one member after another. Both
 * libraries are loaded at first use into tables of function pointers, and loaded is checked before
 * any pointer is called. Output grows a chunk at a time and is measured against largestFile before
 * each step. The first failure ends the whole unpacking, and no partial result is returned.
 */
#include "compressed.h"

#include "shared_library.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// zlib's and libzip's functions, loaded on the first compressed import.
struct Zlib
{
    // inflateInit2 is a macro in zlib.h; this is the function behind it, which also takes the
    // header's version and the size of z_stream.
    decltype(&inflateInit2_) init = nullptr;
    decltype(&::inflate) run = nullptr;
    decltype(&inflateReset) reset = nullptr;
    decltype(&inflateEnd) end = nullptr;
    Status loaded = Done {}; // or why it cannot be loaded
};

const Zlib &zlib()
{
    // A function-local static is set up once, even when several threads arrive together. The
    // library object is static too, so it outlives the lambda that binds the pointers.
    static const Zlib loaded = [] {
        static SharedLibrary library("libz.so.1");
        Zlib f;
        library.bind(f.init, "inflateInit2_");
        library.bind(f.run, "inflate");
        library.bind(f.reset, "inflateReset");
        library.bind(f.end, "inflateEnd");
        f.loaded = library.loaded();
        return f;
    }();
    return loaded;
}

struct Libzip
{
    decltype(&zip_fdopen) open = nullptr;
    decltype(&zip_discard) discard = nullptr;
    decltype(&zip_get_num_entries) entries = nullptr;
    decltype(&zip_get_name) name = nullptr;
    decltype(&zip_stat_index) stat = nullptr;
    decltype(&zip_fopen_index) openMember = nullptr;
    decltype(&zip_fread) read = nullptr;
    decltype(&zip_fclose) close = nullptr;
    decltype(&zip_file_strerror) memberError = nullptr;
    decltype(&zip_error_init_with_code) initError = nullptr;
    decltype(&zip_error_strerror) errorText = nullptr;
    decltype(&zip_error_fini) finishError = nullptr;
    Status loaded = Done {}; // or why it cannot be loaded
};

const Libzip &libzip()
{
    static const Libzip loaded = [] {
        static SharedLibrary library("libzip.so.4");
        Libzip f;
        library.bind(f.open, "zip_fdopen");
        library.bind(f.discard, "zip_discard");
        library.bind(f.entries, "zip_get_num_entries");
        library.bind(f.name, "zip_get_name");
        library.bind(f.stat, "zip_stat_index");
        library.bind(f.openMember, "zip_fopen_index");
        library.bind(f.read, "zip_fread");
        library.bind(f.close, "zip_fclose");
        library.bind(f.memberError, "zip_file_strerror");
        library.bind(f.initError, "zip_error_init_with_code");
        library.bind(f.errorText, "zip_error_strerror");
        library.bind(f.finishError, "zip_error_fini");
        f.loaded = library.loaded();
        return f;
    }();
    return loaded;
}

constexpr std::size_t chunk = 1 << 18;
// Worded to follow a subject: "its gzip data " in gunzip, "its member NAME " in unzip.
const std::string tooLarge = "is larger than 4 GiB unpacked, more than a table may be";

// Reads the compressed bytes: from memory when they were read already, otherwise from fd.
class Source final
{
public:
    Source(int fd, const FileBytes &bytes)
        : m_fd(fd)
        , m_bytes(bytes)
    { }

    // The next bytes, empty at the end.
    Result<std::string_view> next()
    {
        // Bytes in memory are handed over in one piece, and the next call gives the empty view
        // that means the end. Without a descriptor this path also serves empty bytes.
        if (!m_bytes.empty() || m_fd < 0) {
            const std::string_view out
                = m_done ? std::string_view() : std::string_view(m_bytes.data(), m_bytes.size());
            m_done = true;
            return out;
        }
        // The buffer is reused, so a view from an earlier call must be used up before the next
        // one.
        m_buffer.resize(chunk);
        for (;;) {
            const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Saved first, because strerror may itself change errno.
                const int error = errno;
                return Failure { {}, std::strerror(error), error };
            }
            return std::string_view(m_buffer.data(), static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    const FileBytes &m_bytes;
    std::string m_buffer;
    bool m_done = false;
};

std::string gzipMemberName(std::string_view name)
{
    const std::size_t slash = name.find_last_of('/');
    std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
    for (const std::string_view suffix : { ".gz", ".GZ", ".tgz" }) {
        // The strict size test keeps a file named just ".gz" from ending up with an empty name.
        // "dir/a.csv.gz" becomes "a.csv".
        if (base.size() > suffix.size() && base.ends_with(suffix))
            return base.substr(0, base.size() - suffix.size());
    }
    return base;
}

// One gzip file, or several written one after another (as `cat a.gz b.gz` makes).
Result<std::vector<Member>> gunzip(int fd, const FileBytes &bytes, std::string_view name)
{
    if (!zlib().loaded)
        return zlib().loaded.failure();
    // The descriptor may stand anywhere, and reading has to begin at the gzip header.
    if (bytes.empty() && lseek(fd, 0, SEEK_SET) != 0)
        return Failure { {}, std::strerror(errno) };
    z_stream stream {};
    // 15 allows the largest window, and adding 16 makes zlib expect a gzip header and trailer.
    if (zlib().init(&stream, 15 + 16, ZLIB_VERSION, static_cast<int>(sizeof stream)) != Z_OK)
        return Failure { {}, "cannot start zlib" };
    // Frees zlib's state on every return below; it is set up only after init has succeeded.
    const std::unique_ptr<z_stream, void (*)(z_stream *)> ending(
        &stream, [](z_stream *s) { zlib().end(s); });
    Member member { gzipMemberName(name), {} };
    Source source(fd, bytes);
    bool ended = false;
    for (;;) {
        // New input is fetched only once the last block is used up, so a block may take many
        // rounds to unpack.
        if (stream.avail_in == 0) {
            const Result<std::string_view> in = source.next();
            if (!in)
                return in.failure();
            if (in->empty())
                break;
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in->data()));
            stream.avail_in = static_cast<uInt>(in->size());
        }
        // The reset waits until there is more input. At a clean end of file, ended is therefore
        // still true when the loop breaks; with input left, the next gzip member is appended to
        // the same output.
        if (ended) {
            zlib().reset(&stream);
            ended = false;
        }
        FileBytes &out = member.bytes;
        const std::size_t before = out.size();
        if (before + chunk > largestFile)
            return Failure { {}, "its gzip data " + tooLarge };
        out.resize(before + chunk);
        // Set again each round, since the resize may have moved the buffer.
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
        stream.avail_out = static_cast<uInt>(chunk);
        const int status = zlib().run(&stream, Z_NO_FLUSH);
        // Cuts off the part of the chunk that zlib did not fill.
        out.resize(before + chunk - stream.avail_out);
        // Z_BUF_ERROR only means that no progress was possible this time, so the loop goes on with
        // more input or room.
        if (status == Z_STREAM_END) {
            ended = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return Failure { {},
                std::string("its gzip data is damaged")
                    + (stream.msg ? std::string(": ") + stream.msg : std::string()) };
        }
    }
    // Input that runs out before a member's trailer ends up here, as does empty input.
    if (!ended)
        return Failure { {}, "its gzip data is cut short" };
    return std::vector<Member> { std::move(member) };
}

// A zip read from a pipe is given to libzip as a file in memory: it needs to seek.
int seekableCopy(const FileBytes &bytes)
{
    const int fd = memfd_create("zip", MFD_CLOEXEC);
    // On failure the descriptor is closed here, so the caller sees either an open one or -1.
    if (fd >= 0 && !writeAll(fd, std::string_view(bytes.data(), bytes.size())).ok()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string zipError(int code)
{
    zip_error_t error;
    libzip().initError(&error, code);
    // Copied into a string before finishError, which may free the text.
    std::string text = libzip().errorText(&error);
    libzip().finishError(&error);
    return text;
}

Status readMember(zip_t *archive, zip_uint64_t index, FileBytes &out)
{
    zip_stat_t status;
    if (libzip().stat(archive, index, 0, &status) != 0)
        return Failure { {}, "cannot be read" };
    // The size is meaningful only when its valid bit is set. It allows an early refusal, while the
    // loop below still counts what is really unpacked.
    if ((status.valid & ZIP_STAT_SIZE) && status.size > largestFile)
        return Failure { {}, tooLarge };
    zip_file_t *file = libzip().openMember(archive, index, 0);
    if (!file)
        return Failure { {}, "cannot be read" };
    Status read = Done {};
    for (;;) {
        const std::size_t before = out.size();
        if (before + chunk > largestFile) {
            // Breaks instead of returning, so that the member is closed on this path too.
            read = Failure { {}, tooLarge };
            break;
        }
        out.resize(before + chunk);
        const zip_int64_t n = libzip().read(file, out.data() + before, chunk);
        if (n < 0) {
            read = Failure { {}, std::string("is damaged: ") + libzip().memberError(file) };
            out.resize(before);
            break;
        }
        out.resize(before + static_cast<std::size_t>(n));
        if (n == 0)
            break;
    }
    libzip().close(file);
    return read;
}

Result<std::vector<Member>> unzip(int fd, const FileBytes &bytes)
{
    if (!libzip().loaded)
        return libzip().loaded.failure();
    // libzip takes over the descriptor it opens, so it gets a duplicate and the caller's fd stays
    // open.
    const int copy = bytes.empty() ? dup(fd) : seekableCopy(bytes);
    if (copy < 0)
        return Failure { {}, std::strerror(errno) };
    int error = 0;
    zip_t *archive = libzip().open(copy, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        ::close(copy);
        // A failed open leaves the descriptor with the caller, hence the close above.
        return Failure { {}, "not a zip archive, or a damaged one: " + zipError(error) };
    }
    // Discard closes the archive without writing anything back.
    const std::unique_ptr<zip_t, void (*)(zip_t *)> closing(
        archive, [](zip_t *a) { libzip().discard(a); });
    std::vector<Member> members;
    const zip_int64_t count = libzip().entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *name = libzip().name(archive, index, 0);
        Member member { name ? name : "", {} };
        // A name ending in a slash is a directory entry and holds no data.
        if (member.name.empty() || member.name.ends_with('/'))
            continue;
        if (const Status read = readMember(archive, index, member.bytes); !read)
            return Failure { {}, "its member " + member.name + " " + read.failure().reason };
        members.push_back(std::move(member));
    }
    return members;
}

} // namespace

Packing packingOf(std::string_view head)
{
    if (head.starts_with("\x1F\x8B"))
        return Packing::Gzip;
    // The second signature begins a zip without members, which starts with its end record.
    if (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06"))
        return Packing::Zip;
    return Packing::None;
}

// Meant for Gzip or Zip: None would go to unzip as well, so packingOf has to be asked first.
Result<std::vector<Member>> unpack(
    Packing packing, int fd, const FileBytes &bytes, std::string_view name)
{
    return packing == Packing::Gzip ? gunzip(fd, bytes, name) : unzip(fd, bytes);
}
