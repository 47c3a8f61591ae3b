#pragma once

#include "table.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir final
{
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir &&other) noexcept;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return m_path; }
    std::filesystem::path write(std::string_view name, std::string_view bytes) const;
    // A file in the directory that nobody but root may read, in a directory any user may enter.
    std::filesystem::path writeUnreadable(std::string_view name, std::string_view bytes) const;

private:
    std::filesystem::path m_path;
};

// Runs check as an unprivileged user and returns its answer. Root reads every file, so as root
// the check runs in a child process that has become "nobody"; any other user runs it here.
bool asUnprivileged(const std::function<bool()> &check);

// The table of a file that holds text, opened as a run opens it; the file itself is gone, the
// table keeps it open.
Table tableOf(const std::string &text);
