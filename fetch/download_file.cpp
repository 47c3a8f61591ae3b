#include "download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The downloads in progress, for removeUnfinishedDownloads, which a signal handler calls: so no
// allocation, only fixed buffers, each claimed by an atomic flag. An update keeps a few at once:
// a source's file and its checksum.
constexpr int slotCount = 16;
char slotPaths[slotCount][PATH_MAX];
std::atomic<bool> slotUsed[slotCount];

int claimSlot(const std::string &path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < slotCount; ++i) {
        bool expected = false;
        if (slotUsed[i].load() || !slotUsed[i].compare_exchange_strong(expected, true))
            continue;
        std::memcpy(slotPaths[i], path.c_str(), path.size() + 1);
        return i;
    }
    return -1;
}

} // namespace

void removeUnfinishedDownloads() noexcept
{
    for (int i = 0; i < slotCount; ++i)
        if (slotUsed[i].load())
            ::unlink(slotPaths[i]);
}

DownloadFile::~DownloadFile()
{
    if (m_fd >= 0)
        ::unlink(m_path.c_str());
    release();
}

void DownloadFile::release() noexcept
{
    if (m_slot >= 0)
        slotUsed[m_slot].store(false);
    m_slot = -1;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

DownloadFile::DownloadFile(DownloadFile &&other) noexcept
    : m_path(std::move(other.m_path))
    , m_fd(other.m_fd)
    , m_slot(other.m_slot)
{
    other.m_fd = -1;
    other.m_slot = -1;
}

DownloadFile &DownloadFile::operator=(DownloadFile &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::unlink(m_path.c_str());
        release();
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        m_slot = other.m_slot;
        other.m_fd = -1;
        other.m_slot = -1;
    }
    return *this;
}

Result<DownloadFile> DownloadFile::create(
    const std::filesystem::path &directory, const std::string &name, bool exact)
{
    static unsigned counter = 0;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%ld-%u", static_cast<long>(::getpid()), ++counter);
    const std::string path = (directory / (exact ? name : "." + name + ".part-" + suffix)).string();
    DownloadFile file;
    // The slot holds the name before the file exists, so that no moment passes in which a
    // signal could leave the file behind.
    file.m_slot = claimSlot(path);
    if (file.m_slot < 0)
        return Failure { .reason = "the path is too long, or too many downloads at once",
            .place = { .name = directory.string() } };
    if (exact)
        ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Failure { .reason = std::strerror(errno),
            .systemError = errno,
            .place = { .name = directory.string() } };
    file.m_path = path;
    file.m_fd = fd;
    return file;
}

Status DownloadFile::restart()
{
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)
        return Failure { .reason = std::strerror(errno),
            .systemError = errno,
            .place = { .name = m_path.string() } };
    return Done {};
}

Status DownloadFile::keepAs(const std::filesystem::path &target)
{
    if (::fsync(m_fd) != 0 || ::rename(m_path.c_str(), target.c_str()) != 0)
        return Failure { .reason = std::strerror(errno),
            .systemError = errno,
            .place = { .name = target.string() } };
    release();
    return Done {};
}
