#pragma once

#include "failure.h"

#include <filesystem>
#include <string>

// A file being downloaded: made with a name of its own beside where it is to stay, removed
// when it is given up, and renamed into place only once it is whole and verified. A download
// stopped by a signal takes its file with it (removeUnfinishedDownloads).
class DownloadFile final
{
public:
    DownloadFile() = default;
    ~DownloadFile();
    DownloadFile(const DownloadFile &) = delete;
    DownloadFile &operator=(const DownloadFile &) = delete;
    DownloadFile(DownloadFile &&other) noexcept;
    DownloadFile &operator=(DownloadFile &&other) noexcept;

    // A new empty file in directory, named from name, or exactly name with exact (replacing a
    // file of that name that an earlier run left).
    static Result<DownloadFile> create(
        const std::filesystem::path &directory, const std::string &name, bool exact = false);

    int fd() const { return m_fd; }
    const std::filesystem::path &path() const { return m_path; }
    // Empties the file for another try.
    Status restart();
    // Flushes the file to disk and renames it to target; afterwards it is no longer removed.
    Status keepAs(const std::filesystem::path &target);

private:
    void release() noexcept;

    std::filesystem::path m_path;
    int m_fd = -1;
    int m_slot = -1;
};

// Removes every download not yet kept. Safe to call from a signal handler.
void removeUnfinishedDownloads() noexcept;
