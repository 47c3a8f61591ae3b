#pragma once

#include "failure.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

// What a file that is not a regular one is, in words that follow its name: "is a directory".
std::string fileKind(mode_t mode);

// Removes the temporary file that OutputFile::write is filling, if there is one. Safe to call
// from a signal handler: a writer ended by SIGINT or SIGTERM then leaves no temporary file behind.
void removeUnfinishedOutput() noexcept;

// Where the output goes, and checks that it may be written, before any input is read.
class OutputFile final
{
public:
    // Whether the path may be written. With force, a regular file (or one behind symlinks) will
    // be replaced; a directory, device, FIFO or socket never is.
    Status check(const std::filesystem::path &path, bool force);
    // After check: whether this process is refused the making of the file in its directory, so
    // that a long run is not spent before write is refused; a failure's systemError is the errno
    // ("cannot write /var/lib/plexora/ip.txt: Permission denied").
    Status checkDirectory() const;
    // Writes through a temporary file in the same directory: filled by fill, flushed to disk,
    // given the old file's mode and owner, then renamed into place ("cannot write
    // .ip.txt.x1Y2z3: No space left on device" when it cannot be).
    Status write(const std::function<Status(int fd)> &fill);

private:
    Failure existsAlready() const;

    std::filesystem::path m_path;
    std::filesystem::path m_target;
    bool m_force = false;
    bool m_exists = false;
};
