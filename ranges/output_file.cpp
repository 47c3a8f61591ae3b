#include "output_file.h"

#include "terminal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace {

// Reads errno as it stands, so call it before anything else that may change errno.
std::string systemError()
{
    return std::strerror(errno);
}

// The temporary file being filled, for removeUnfinishedOutput, which a signal handler calls: so
// a fixed buffer and a flag, each set only while the signals that end an import are blocked.
char unfinished[PATH_MAX];
volatile std::sig_atomic_t unfinishedSet = 0;

// Holds off SIGINT, SIGTERM and SIGHUP while it lives.
class SignalsHeld final
{
public:
    SignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : { SIGINT, SIGTERM, SIGHUP })
            sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, &m_before);
    }
    // Puts back the earlier mask instead of unblocking the three, so a signal the caller had
    // blocked stays blocked.
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &m_before, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t m_before {};
};

// Makes the temporary file from its template, and notes it as unfinished.
int makeTemporary(std::string &path)
{
    // A signal between creating the file and setting the flag would otherwise leave a file that
    // the handler knows nothing of.
    const SignalsHeld held;
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    // The strict comparison leaves room for the terminator, which copy does not write.
    if (fd >= 0 && path.size() < sizeof unfinished) {
        path.copy(unfinished, path.size());
        unfinished[path.size()] = '\0';
        unfinishedSet = 1;
    }
    return fd;
}

void forgetTemporary()
{
    const SignalsHeld held;
    unfinishedSet = 0;
}

} // namespace

void removeUnfinishedOutput() noexcept
{
    if (unfinishedSet)
        unlink(unfinished);
    unfinishedSet = 0;
}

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

Failure OutputFile::existsAlready() const
{
    return { .reason
        = terminalText(m_path.string()) + " exists already; give --force to replace it" };
}

Status OutputFile::check(const std::filesystem::path &path, bool force)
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
                return Failure { .reason = systemError(), .place = { .name = path.string() } };
            if (!force && m_target != m_path)
                return existsAlready();
            m_exists = false;
            return Done {};
        }
        if (!force)
            return existsAlready();
        if (!S_ISLNK(status.st_mode))
            break;
        if (links == 40)
            return Failure { .reason = std::strerror(ELOOP), .place = { .name = path.string() } };
        std::error_code error;
        const std::filesystem::path next = std::filesystem::read_symlink(m_target, error);
        if (error)
            return Failure { .reason = error.message(), .place = { .name = path.string() } };
        m_target = next.is_absolute() ? next : m_target.parent_path() / next;
    }
    if (!S_ISREG(status.st_mode)) {
        const std::string kind = fileKind(status.st_mode);
        if (m_target == m_path)
            return Failure { .reason = shown + " " + kind + "; only a regular file is replaced" };
        return Failure { .reason = shown + " leads to " + terminalText(m_target.string())
                + ", which " + kind + "; only a regular file is replaced" };
    }
    m_exists = true;
    return Done {};
}

Status OutputFile::checkDirectory() const
{
    const std::filesystem::path directory
        = m_target.has_parent_path() ? m_target.parent_path() : std::filesystem::path(".");
    // AT_EACCESS asks for the effective user, which makes the file. Anything but a refusal, such
    // as a missing directory, is left for write to find.
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return Done {};
    const int error = errno;
    if (error != EACCES && error != EPERM && error != EROFS)
        return Done {};
    return Failure { .reason
        = "cannot write " + terminalText(m_path.string()) + ": " + std::strerror(error),
        .systemError = error };
}

Status OutputFile::write(const std::function<Status(int fd)> &fill)
{
    const std::filesystem::path directory
        = m_target.has_parent_path() ? m_target.parent_path() : std::filesystem::path(".");
    std::string temporary = (directory / ("." + m_target.filename().string() + ".XXXXXX")).string();
    const int fd = makeTemporary(temporary);
    if (fd < 0) {
        const int error = errno;
        return Failure { .reason = "cannot create a file in " + terminalText(directory.string())
                + ": " + std::strerror(error),
            .systemError = error };
    }
    const auto fail = [&](const std::string &what, const std::string &reason) {
        ::close(fd);
        unlink(temporary.c_str());
        forgetTemporary();
        return Failure { .reason = what + ": " + reason };
    };
    struct stat old
    {
    };
    if (m_exists && stat(m_target.c_str(), &old) == 0) {
        // Only root may give a file away; anyone else keeps the file as their own.
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return fail("cannot set the owner of " + terminalText(temporary), systemError());
        if (fchmod(fd, old.st_mode & 07777) != 0)
            return fail("cannot set the permissions of " + terminalText(temporary), systemError());
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0)
            return fail("cannot set the permissions of " + terminalText(temporary), systemError());
    }
    if (const Status filled = fill(fd); !filled)
        return fail("cannot write " + terminalText(temporary), filled.failure().reason);
    if (fsync(fd) != 0)
        return fail("cannot write " + terminalText(temporary), systemError());
    if (::close(fd) != 0) {
        const std::string reason = "cannot write " + terminalText(temporary) + ": " + systemError();
        unlink(temporary.c_str());
        forgetTemporary();
        return Failure { .reason = reason };
    }
    int placed = 0;
    int error = 0;
    {
        const SignalsHeld held;
        // Without --force, link() refuses to replace a file made meanwhile, so none is lost.
        placed = m_force ? rename(temporary.c_str(), m_target.c_str())
                         : link(temporary.c_str(), m_target.c_str());
        error = errno;
        if (!m_force || placed != 0)
            unlink(temporary.c_str());
        unfinishedSet = 0;
    }
    if (placed != 0) {
        if (!m_force && error == EEXIST)
            return existsAlready();
        return Failure { .reason
            = "cannot create " + terminalText(m_target.string()) + ": " + std::strerror(error) };
    }
    if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return Done {};
}
