#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace {

struct Pipe
{
    int read = -1;
    int write = -1;

    bool open()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeBoth()
    {
        for (int *fd : { &read, &write })
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
};

void closeFd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void drain(int &fd, short events, std::string &text, std::array<char, 1 << 16> &buffer)
{
    if (fd < 0 || events == 0)
        return;
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got > 0)
        text.append(buffer.data(), static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
        closeFd(fd);
}

// Feeds input and drains both outputs at once, so that a child that writes much before it has
// read all of its input never blocks on a full pipe.
void exchange(int in, int out, int err, std::string_view input, ProcessRun &run)
{
    std::size_t written = 0;
    if (input.empty())
        closeFd(in);
    std::array<char, 1 << 16> buffer;
    while (in >= 0 || out >= 0 || err >= 0) {
        std::array<pollfd, 3> fds { pollfd { in, POLLOUT, 0 }, pollfd { out, POLLIN, 0 },
            pollfd { err, POLLIN, 0 } };
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (in >= 0 && fds[0].revents != 0) {
            const ssize_t wrote = write(in, input.data() + written, input.size() - written);
            if (wrote > 0)
                written += static_cast<std::size_t>(wrote);
            if ((wrote < 0 && errno != EINTR && errno != EAGAIN) || written == input.size())
                closeFd(in);
        }
        drain(out, fds[1].revents, run.out, buffer);
        drain(err, fds[2].revents, run.err, buffer);
    }
    closeFd(in);
}

int exitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// passedFd, when not -1, stays open in the child under its own number.
ProcessRun spawn(const std::vector<std::string> &argv, std::string_view input, int passedFd)
{
    ProcessRun run;
    std::array<Pipe, 3> pipes;
    for (Pipe &p : pipes)
        if (!p.open()) {
            run.started = Failure { .reason = std::strerror(errno), .systemError = errno };
            for (Pipe &opened : pipes)
                opened.closeBoth();
            return run;
        }
    // A child that stops reading must not kill this process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    fcntl(pipes[0].write, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0].read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[1].write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[2].write, STDERR_FILENO);
    // A descriptor duplicated onto itself loses its close-on-exec flag in the child alone.
    if (passedFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, passedFd, passedFd);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // The child gets SIGPIPE's default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeFd(pipes[0].read);
    closeFd(pipes[1].write);
    closeFd(pipes[2].write);
    if (spawned != 0) {
        run.started = Failure { .reason = std::strerror(spawned), .systemError = spawned };
        for (Pipe &p : pipes)
            p.closeBoth();
        return run;
    }
    exchange(pipes[0].write, pipes[1].read, pipes[2].read, input, run);
    run.status = exitStatus(pid);
    if (run.status >= 0)
        run.started = Done {};
    else
        run.started = Failure { .reason = std::strerror(errno), .systemError = errno };
    return run;
}

} // namespace

ProcessRun runProcess(const std::vector<std::string> &argv, std::string_view input)
{
    return spawn(argv, input, -1);
}

ProcessRun runProcessOnFile(std::vector<std::string> argv, std::string_view text)
{
    ProcessRun run;
    const int fd = memfd_create("plexora-script", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        run.started = Failure { .reason = std::strerror(errno), .systemError = errno };
        return run;
    }
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t wrote = write(fd, text.data() + written, text.size() - written);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            run.started = Failure { .reason = std::strerror(errno), .systemError = errno };
            close(fd);
            return run;
        }
        written += static_cast<std::size_t>(wrote);
    }
    // Sealed, the file stays what was written whoever else opens it.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    argv.push_back("/dev/fd/" + std::to_string(fd));
    run = spawn(argv, {}, fd);
    close(fd);
    return run;
}
