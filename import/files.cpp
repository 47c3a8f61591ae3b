#include "files.h"

#include "binary_formats.h"
#include "terminal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

bool readAt(int fd, std::string &out, std::size_t size, off_t offset)
{
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out.data() + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string systemError()
{
    return std::strerror(errno);
}

} // namespace

InputFile::~InputFile()
{
    if (m_fd >= 0 && m_ownsFd)
        ::close(m_fd);
}

InputFile::InputFile(InputFile &&other) noexcept
    : m_name(std::move(other.m_name))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_regular(other.m_regular)
    , m_ownsFd(other.m_ownsFd)
    , m_head(std::move(other.m_head))
    , m_tail(std::move(other.m_tail))
    , m_text(std::move(other.m_text))
{ }

InputFile &InputFile::operator=(InputFile &&other) noexcept
{
    std::swap(m_name, other.m_name);
    std::swap(m_fd, other.m_fd);
    std::swap(m_regular, other.m_regular);
    std::swap(m_ownsFd, other.m_ownsFd);
    std::swap(m_head, other.m_head);
    std::swap(m_tail, other.m_tail);
    std::swap(m_text, other.m_text);
    return *this;
}

std::string InputFile::open(const std::filesystem::path &path)
{
    m_name = path.string();
    if (m_name == "-") {
        m_fd = STDIN_FILENO;
        m_ownsFd = false;
    } else {
        m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (m_fd < 0)
            return systemError();
    }
    struct stat status
    {
    };
    if (fstat(m_fd, &status) != 0)
        return systemError();
    m_regular = S_ISREG(status.st_mode);
    // A terminal on standard input is read as the user types; /dev/zero never ends.
    const bool typed = !m_ownsFd && isatty(m_fd);
    if (S_ISDIR(status.st_mode) || (!m_regular && !S_ISFIFO(status.st_mode) && !typed))
        return fileKind(status.st_mode);
    if (m_regular) {
        const auto size = static_cast<std::size_t>(status.st_size);
        const std::size_t tail = std::min(size, mmdbMetadataSpan);
        if (!readAt(m_fd, m_head, std::min<std::size_t>(size, 16), 0)
            || !readAt(m_fd, m_tail, tail, static_cast<off_t>(size - tail)))
            return systemError();
        return {};
    }
    // A pipe is read now, to its end: its writer has nothing more to wait for.
    if (const auto failure = readToEnd(m_fd, m_text))
        return failure->reason;
    m_head = text().substr(0, 16);
    m_tail = text().substr(m_text.size() - std::min(m_text.size(), mmdbMetadataSpan));
    return {};
}

std::string InputFile::readAll()
{
    if (!m_regular)
        return {};
    struct stat status
    {
    };
    if (fstat(m_fd, &status) != 0)
        return systemError();
    if (lseek(m_fd, 0, SEEK_SET) != 0)
        return systemError();
    if (const auto failure = readToEnd(m_fd, m_text, static_cast<std::size_t>(status.st_size)))
        return failure->reason;
    return {};
}

std::string InputFile::procPath() const
{
    return "/proc/self/fd/" + std::to_string(m_fd);
}
