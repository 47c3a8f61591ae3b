#include "compressed.h"

#include "shared_library.h"
#include "terminal_text.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// libarchive's functions, loaded on the first compressed import.
struct Libarchive
{
    decltype(&archive_read_new) create = nullptr;
    decltype(&archive_read_free) free = nullptr;
    decltype(&archive_read_support_filter_all) allFilters = nullptr;
    decltype(&archive_read_support_format_tar) tar = nullptr;
    decltype(&archive_read_support_format_zip) zip = nullptr;
    decltype(&archive_read_support_format_raw) raw = nullptr;
    decltype(&archive_read_set_read_callback) onRead = nullptr;
    decltype(&archive_read_set_skip_callback) onSkip = nullptr;
    decltype(&archive_read_set_seek_callback) onSeek = nullptr;
    decltype(&archive_read_set_callback_data) callbackData = nullptr;
    decltype(&archive_read_open1) open = nullptr;
    decltype(&archive_read_open_memory) openMemory = nullptr;
    decltype(&archive_read_next_header) nextHeader = nullptr;
    decltype(&archive_read_data) data = nullptr;
    decltype(&archive_format) format = nullptr;
    decltype(&archive_error_string) errorText = nullptr;
    decltype(&archive_entry_pathname) pathname = nullptr;
    decltype(&archive_entry_filetype) filetype = nullptr;
    decltype(&archive_entry_is_encrypted) encrypted = nullptr;
    decltype(&archive_entry_size_is_set) sizeIsSet = nullptr;
    decltype(&archive_entry_size) size = nullptr;
    Status loaded = Done {}; // or why it cannot be loaded
};

const Libarchive &libarchive()
{
    static const Libarchive loaded = [] {
        static SharedLibrary library("libarchive.so.13");
        Libarchive f;
        library.bind(f.create, "archive_read_new");
        library.bind(f.free, "archive_read_free");
        library.bind(f.allFilters, "archive_read_support_filter_all");
        library.bind(f.tar, "archive_read_support_format_tar");
        library.bind(f.zip, "archive_read_support_format_zip");
        library.bind(f.raw, "archive_read_support_format_raw");
        library.bind(f.onRead, "archive_read_set_read_callback");
        library.bind(f.onSkip, "archive_read_set_skip_callback");
        library.bind(f.onSeek, "archive_read_set_seek_callback");
        library.bind(f.callbackData, "archive_read_set_callback_data");
        library.bind(f.open, "archive_read_open1");
        library.bind(f.openMemory, "archive_read_open_memory");
        library.bind(f.nextHeader, "archive_read_next_header");
        library.bind(f.data, "archive_read_data");
        library.bind(f.format, "archive_format");
        library.bind(f.errorText, "archive_error_string");
        library.bind(f.pathname, "archive_entry_pathname");
        library.bind(f.filetype, "archive_entry_filetype");
        library.bind(f.encrypted, "archive_entry_is_encrypted");
        library.bind(f.sizeIsSet, "archive_entry_size_is_set");
        library.bind(f.size, "archive_entry_size");
        f.loaded = library.loaded();
        return f;
    }();
    return loaded;
}

constexpr std::size_t chunk = 1 << 18;

// The file's name without its compressor's suffix: the one member of "x.csv.gz" is "x.csv".
std::string compressedMemberName(std::string_view name)
{
    const std::size_t slash = name.find_last_of('/');
    std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
    std::string lower = base;
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const std::string_view suffix : { ".gz", ".xz", ".bz2", ".zst", ".lzma" }) {
        if (base.size() > suffix.size() && lower.ends_with(suffix))
            return base.substr(0, base.size() - suffix.size());
    }
    return base;
}

std::string sizeText(std::size_t limit)
{
    return limit == largestFile ? std::string("4 GiB") : groupedDigits(limit) + " bytes";
}

} // namespace

std::string_view packingOf(std::string_view head)
{
    if (head.starts_with("\x1F\x8B"))
        return "gzip";
    if (head.starts_with(std::string_view("\xFD"
                                          "7zXZ\0",
            6)))
        return "xz";
    if (head.starts_with("BZh"))
        return "bzip2";
    if (head.starts_with("\x28\xB5\x2F\xFD"))
        return "zstd";
    if (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06"))
        return "zip";
    if (head.size() >= 262 && head.substr(257, 5) == "ustar")
        return "tar";
    return {};
}

struct Unpacker::State
{
    std::size_t limit;
    bool archives = true; // tar and zip are read, not only compressed files
    std::size_t unpacked = 0; // by every member so far
    archive *reader = nullptr;
    archive_entry *entry = nullptr;
    std::string inputName;
    std::string_view outer; // the packing its first bytes show
    bool members = false;
    bool seenMember = false;
    bool empty = false; // a compressor's stream of no bytes, which no format of libarchive takes
    std::string memberName;
    // Read from a file on disk:
    int fd = -1;
    off_t offset = 0;
    off_t fileSize = 0;
    std::string buffer;

    // "its gzip data", "its member NAME": what a reason is about.
    std::string subject() const
    {
        return members && seenMember ? "its member " + terminalText(memberName)
                                     : "its " + std::string(outer) + " data";
    }

    // A failure of reading the input, which is where it lies.
    Failure failed(std::string reason, int error = 0) const
    {
        return {
            .reason = std::move(reason), .systemError = error, .place = { .name = inputName }
        };
    }

    // The reason libarchive gives, as this program's sentence.
    Failure failure() const
    {
        const char *text = libarchive().errorText(reader);
        const std::string why = text ? text : "cannot be read";
        const bool cut = why.find("runcated") != std::string::npos
            || why.find("No progress is possible") != std::string::npos
            || why.find("Premature end") != std::string::npos;
        if (outer == "zip" && !seenMember)
            return failed("not a zip archive, or a damaged one: " + why);
        return failed(subject() + (cut ? " is cut short" : " is damaged: " + why));
    }

    static la_ssize_t readFile(archive *, void *data, const void **out)
    {
        auto &self = *static_cast<State *>(data);
        self.buffer.resize(chunk);
        for (;;) {
            const ssize_t n = pread(self.fd, self.buffer.data(), self.buffer.size(), self.offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            self.offset += n;
            *out = self.buffer.data();
            return n;
        }
    }

    static la_int64_t skipFile(archive *, void *data, la_int64_t request)
    {
        auto &self = *static_cast<State *>(data);
        const la_int64_t skipped = std::clamp<la_int64_t>(request, 0, self.fileSize - self.offset);
        self.offset += skipped;
        return skipped;
    }

    static la_int64_t seekFile(archive *, void *data, la_int64_t offset, int whence)
    {
        auto &self = *static_cast<State *>(data);
        const la_int64_t base = whence == SEEK_SET ? 0
            : whence == SEEK_CUR                   ? self.offset
                                                   : self.fileSize;
        const la_int64_t to = base + offset;
        if (to < 0)
            return ARCHIVE_FATAL;
        self.offset = std::min<la_int64_t>(to, self.fileSize);
        return self.offset;
    }
};

Unpacker::Unpacker(std::size_t limit, bool archives)
    : m(std::make_unique<State>())
{
    m->limit = limit;
    m->archives = archives;
}

Unpacker::~Unpacker()
{
    if (m->reader)
        libarchive().free(m->reader);
}

Status Unpacker::open(int fd, const FileBytes &bytes, std::string_view name)
{
    const Libarchive &f = libarchive();
    m->inputName = name;
    if (!f.loaded)
        return named(f.loaded.failure(), m->inputName);
    m->reader = f.create();
    if (!m->reader)
        return m->failed("cannot start libarchive");
    // Every compressor, but of the archives only the two that tables come in: the raw "format"
    // is the one file of a compressed file.
    f.allFilters(m->reader);
    if (m->archives) {
        f.tar(m->reader);
        f.zip(m->reader);
    }
    f.raw(m->reader);
    int opened = ARCHIVE_OK;
    std::string head;
    if (bytes.empty()) {
        struct stat status
        {
        };
        if (fstat(fd, &status) != 0)
            return m->failed(std::strerror(errno), errno);
        m->fd = fd;
        m->fileSize = status.st_size;
        head.resize(std::min<std::size_t>(packingSpan, static_cast<std::size_t>(status.st_size)));
        if (pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
            return m->failed(std::strerror(errno ? errno : EIO), errno);
        f.callbackData(m->reader, m.get());
        f.onRead(m->reader, &State::readFile);
        f.onSkip(m->reader, &State::skipFile);
        f.onSeek(m->reader, &State::seekFile);
        opened = f.open(m->reader);
    } else {
        head.assign(bytes.data(), std::min(bytes.size(), packingSpan));
        opened = f.openMemory(m->reader, bytes.data(), bytes.size());
    }
    m->outer = packingOf(head);
    if (m->outer.empty())
        m->outer = "compressed";
    // Until a member's header shows the format inside; an archive may have none.
    m->members = m->outer == "zip" || m->outer == "tar";
    if (opened != ARCHIVE_OK && opened != ARCHIVE_WARN) {
        const char *text = f.errorText(m->reader);
        // Even the raw format wants one byte: a compressed empty file is an empty member.
        m->empty = m->outer != "zip" && m->outer != "tar" && text
            && std::string_view(text) == "Unrecognized archive format";
        if (!m->empty)
            return m->failure();
    }
    return Done {};
}

bool Unpacker::holdsMembers() const
{
    return m->members;
}

std::string_view Unpacker::packing() const
{
    if (!m->members)
        return m->outer;
    return (libarchive().format(m->reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP
        ? "zip"
        : "tar";
}

Result<std::optional<MemberEntry>> Unpacker::next()
{
    const Libarchive &f = libarchive();
    if (m->empty) {
        if (m->seenMember)
            return std::optional<MemberEntry>();
        m->seenMember = true;
        return std::optional<MemberEntry>({ compressedMemberName(m->inputName), true, false });
    }
    const int status = f.nextHeader(m->reader, &m->entry);
    if (status == ARCHIVE_EOF)
        return std::optional<MemberEntry>();
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        // A member cut short shows only at the next header, when the rest of it is skipped.
        return m->failure();
    }
    m->members = (f.format(m->reader) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_RAW;
    MemberEntry member;
    if (m->members) {
        const char *name = f.pathname(m->entry);
        member.name = name ? name : "";
    } else {
        member.name = compressedMemberName(m->inputName);
    }
    member.regular = f.filetype(m->entry) == AE_IFREG;
    member.encrypted = f.encrypted(m->entry) != 0;
    m->seenMember = true;
    m->memberName = member.name;
    return std::optional<MemberEntry>(std::move(member));
}

Result<bool> Unpacker::read(FileBytes &out, std::size_t most)
{
    if (m->empty)
        return false;
    const std::size_t before = out.size();
    // One byte past the limit tells that the member goes on beyond it.
    const std::size_t want = std::min(most, m->limit - m->unpacked + 1);
    out.resize(before + want);
    const la_ssize_t n = libarchive().data(m->reader, out.data() + before, want);
    if (n < 0) {
        out.resize(before);
        return m->failure();
    }
    out.resize(before + static_cast<std::size_t>(n));
    m->unpacked += static_cast<std::size_t>(n);
    if (m->unpacked > m->limit) {
        return m->failed((m->members ? std::string("its members are") : m->subject() + " is")
            + " larger than " + sizeText(m->limit) + " unpacked"
            + (m->members ? std::string(" together") : std::string())
            + ", more than a table may be");
    }
    return n > 0;
}

Status Unpacker::readRest(FileBytes &out, bool text)
{
    const Libarchive &f = libarchive();
    // A member that gives its size is read into room made once, rather than grown into.
    if (!m->empty && m->entry && f.sizeIsSet(m->entry) && f.size(m->entry) > 0) {
        const auto size = static_cast<std::size_t>(f.size(m->entry));
        if (size <= m->limit - std::min(m->limit, m->unpacked))
            out.reserve(out.size() + size);
    }
    for (;;) {
        const std::size_t before = out.size();
        const Result<bool> more = read(out, chunk);
        if (!more)
            return more.failure();
        if (text && std::memchr(out.data() + before, 0, out.size() - before))
            return m->failed("holds a NUL byte after its first lines, which no text table does (is "
                             "it UTF-16, or no table at all?)");
        if (!*more)
            return Done {};
    }
}

Status Unpacker::copyRest(int fd)
{
    FileBytes buffer;
    for (;;) {
        buffer.clear();
        const Result<bool> more = read(buffer, chunk);
        if (!more)
            return more.failure();
        if (!*more)
            return Done {};
        if (const Status written = writeAll(fd, std::string_view(buffer.data(), buffer.size()));
            !written)
            return named(written.failure(), m->inputName);
    }
}
