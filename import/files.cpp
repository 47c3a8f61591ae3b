#include "files.h"

#include "binary_formats.h"
#include "compressed.h"
#include "terminal_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// size bytes from offset on, which the file holds.
Result<std::string> readAt(int fd, std::size_t size, off_t offset)
{
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out.data() + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A file that ends early was cut while it was opened.
        const int error = n < 0 ? errno : EIO;
        if (n <= 0)
            return Failure { .reason = std::strerror(error), .systemError = error };
        done += static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace

Failure InputFile::failed(int error) const
{
    return { .reason = std::strerror(error), .systemError = error, .place = { .name = m_name } };
}

Failure InputFile::failed(const Failure &failure) const
{
    return {
        .reason = failure.reason, .systemError = failure.systemError, .place = { .name = m_name }
    };
}

Status InputFile::open(const std::filesystem::path &path)
{
    m_name = path.string();
    if (m_name == "-") {
        m_fd = STDIN_FILENO;
    } else {
        m_owned
            = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        m_fd = m_owned.get();
        if (m_fd < 0)
            return failed(errno);
    }
    struct stat status
    {
    };
    if (fstat(m_fd, &status) != 0)
        return failed(errno);
    m_regular = S_ISREG(status.st_mode);
    // A terminal on standard input is read as the user types; /dev/zero never ends.
    const bool typed = m_fd == STDIN_FILENO && isatty(m_fd);
    if (S_ISDIR(status.st_mode) || (!m_regular && !S_ISFIFO(status.st_mode) && !typed))
        return Failure { .reason = fileKind(status.st_mode), .place = { .name = m_name } };
    if (m_regular)
        return readEnds(static_cast<std::size_t>(status.st_size));
    // A pipe is read now, to its end: its writer has nothing more to wait for.
    Result<FileBytes> piped = readToEnd(m_fd);
    if (!piped)
        return failed(piped.failure());
    m_text = std::move(*piped);
    m_size = m_text.size();
    m_head = text().substr(0, packingSpan);
    m_tail = text().substr(m_text.size() - std::min(m_text.size(), mmdbMetadataSpan));
    return Done {};
}

Status InputFile::readAll()
{
    if (!m_regular)
        return Done {};
    struct stat status
    {
    };
    // Asked again, since the file may have changed size after open.
    if (fstat(m_fd, &status) != 0)
        return failed(errno);
    if (lseek(m_fd, 0, SEEK_SET) != 0)
        return failed(errno);
    Result<FileBytes> bytes = readToEnd(m_fd, static_cast<std::size_t>(status.st_size));
    if (!bytes)
        return failed(bytes.failure());
    m_text = std::move(*bytes);
    return Done {};
}

FileDescriptor scratchFile()
{
    // /var/tmp is on disk where /tmp may be a tmpfs, which is memory again.
    const char *tmp = std::getenv("TMPDIR");
    for (const char *directory : { tmp && *tmp ? tmp : "/var/tmp", "/tmp" }) {
        FileDescriptor file(::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (file.get() >= 0)
            return file;
    }
    return FileDescriptor(memfd_create("member", MFD_CLOEXEC));
}

Status InputFile::openMember(std::string name, FileBytes bytes, std::string_view packing)
{
    m_name = std::move(name);
    m_packing = packing;
    m_text = std::move(bytes);
    m_size = m_text.size();
    m_head = text().substr(0, packingSpan);
    m_tail = text().substr(m_text.size() - std::min(m_text.size(), mmdbMetadataSpan));
    if (detectBinaryFormat(m_head, m_tail) == InputFormat::Auto)
        return Done {};
    // libmaxminddb and libloc open files: the database goes into one of its own.
    m_owned = scratchFile();
    m_fd = m_owned.get();
    if (m_fd < 0)
        return failed(errno);
    if (const Status written = writeAll(m_fd, text()); !written)
        return failed(written.failure());
    m_regular = true;
    dropText();
    return Done {};
}

Status InputFile::openUnpacked(std::string name, FileDescriptor file, std::string_view packing)
{
    m_name = std::move(name);
    m_packing = packing;
    m_owned = std::move(file);
    m_fd = m_owned.get();
    m_regular = true;
    dropText();
    struct stat status
    {
    };
    if (fstat(m_fd, &status) != 0)
        return failed(errno);
    return readEnds(static_cast<std::size_t>(status.st_size));
}

Status InputFile::readEnds(std::size_t size)
{
    m_size = size;
    const std::size_t tail = std::min(size, mmdbMetadataSpan);
    Result<std::string> head = readAt(m_fd, std::min(size, packingSpan), 0);
    if (!head)
        return failed(head.failure());
    Result<std::string> end = readAt(m_fd, tail, static_cast<off_t>(size - tail));
    if (!end)
        return failed(end.failure());
    m_head = std::move(*head);
    m_tail = std::move(*end);
    return Done {};
}

std::string InputFile::procPath() const
{
    // Works only within this process and while m_fd is open, but also for a memory file, which has
    // no path of its own.
    return "/proc/self/fd/" + std::to_string(m_fd);
}
