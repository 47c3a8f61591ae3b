#include "output_file.h"

#include "terminal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string systemError()
{
    return std::strerror(errno);
}

} // namespace

std::string fileKind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "is a directory";
    if (S_ISCHR(mode))
        return "is a character device";
    if (S_ISBLK(mode))
        return "is a block device";
    if (S_ISFIFO(mode))
        return "is a FIFO";
    if (S_ISSOCK(mode))
        return "is a socket";
    return "is not a regular file";
}

std::string OutputFile::check(const std::filesystem::path &path, bool force)
{
    m_path = m_target = path;
    m_force = force;
    const std::string shown = terminalText(path.string());
    struct stat status
    {
    };
    for (int links = 0;; ++links) {
        if (lstat(m_target.c_str(), &status) != 0) {
            if (errno != ENOENT)
                return shown + ": " + systemError();
            if (!force && m_target != m_path)
                return shown + " exists already; give --force to replace it";
            m_exists = false;
            return {};
        }
        if (!force)
            return shown + " exists already; give --force to replace it";
        if (!S_ISLNK(status.st_mode))
            break;
        if (links == 40)
            return shown + ": " + std::strerror(ELOOP);
        std::error_code error;
        const std::filesystem::path next = std::filesystem::read_symlink(m_target, error);
        if (error)
            return shown + ": " + error.message();
        m_target = next.is_absolute() ? next : m_target.parent_path() / next;
    }
    if (!S_ISREG(status.st_mode)) {
        const std::string kind = fileKind(status.st_mode);
        if (m_target == m_path)
            return shown + " " + kind + "; only a regular file is replaced";
        return shown + " leads to " + terminalText(m_target.string()) + ", which " + kind
            + "; only a regular file is replaced";
    }
    m_exists = true;
    return {};
}

std::string OutputFile::write(const std::function<bool(int fd)> &fill)
{
    const std::filesystem::path directory
        = m_target.has_parent_path() ? m_target.parent_path() : std::filesystem::path(".");
    std::string temporary = (directory / ("." + m_target.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return "cannot create a file in " + terminalText(directory.string()) + ": " + systemError();
    const auto fail = [&](const std::string &what) {
        const std::string reason = what + ": " + systemError();
        ::close(fd);
        unlink(temporary.c_str());
        return reason;
    };
    struct stat old
    {
    };
    if (m_exists && stat(m_target.c_str(), &old) == 0) {
        // Only root may give a file away; anyone else keeps the file as their own.
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return fail("cannot set the owner of " + terminalText(temporary));
        if (fchmod(fd, old.st_mode & 07777) != 0)
            return fail("cannot set the permissions of " + terminalText(temporary));
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0)
            return fail("cannot set the permissions of " + terminalText(temporary));
    }
    if (!fill(fd) || fsync(fd) != 0)
        return fail("cannot write " + terminalText(temporary));
    if (::close(fd) != 0) {
        const std::string reason = "cannot write " + terminalText(temporary) + ": " + systemError();
        unlink(temporary.c_str());
        return reason;
    }
    // Without --force, link() refuses to replace a file made meanwhile, so none is lost.
    const int placed = m_force ? rename(temporary.c_str(), m_target.c_str())
                               : link(temporary.c_str(), m_target.c_str());
    const int error = errno;
    if (!m_force || placed != 0)
        unlink(temporary.c_str());
    if (placed != 0) {
        if (!m_force && error == EEXIST)
            return terminalText(m_path.string()) + " exists already; give --force to replace it";
        return "cannot create " + terminalText(m_target.string()) + ": " + std::strerror(error);
    }
    if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return {};
}
