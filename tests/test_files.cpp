#include "test_files.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

TempDir::TempDir()
{
    // mkdtemp overwrites the X's in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "plexora-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary directory");
    m_path = pattern;
}

// Empties the other path explicitly, so that its destructor does not remove the directory now
// owned here.
TempDir::TempDir(TempDir &&other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{ }

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    // The error_code overload reports failure without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view bytes) const
{
    const auto file = m_path / name;
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::filesystem::path TempDir::writeUnreadable(std::string_view name, std::string_view bytes) const
{
    using std::filesystem::perms;
    // mkdtemp gives access to the owner alone; others need the execute bit to reach the file and
    // be refused there.
    std::filesystem::permissions(m_path, perms::owner_all | perms::others_exec);
    const auto file = write(name, bytes);
    std::filesystem::permissions(file, perms::none);
    return file;
}

// Root passes permission checks, so as root the check runs in a forked child, and only its result
// comes back, as exit status 0 or 1.
bool asUnprivileged(const std::function<bool()> &check)
{
    if (geteuid() != 0)
        return check();
    constexpr uid_t nobody = 65534;
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("cannot fork");
    if (child == 0) {
        // Groups go first, because after setuid the process may no longer change them.
        const bool dropped
            = setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
        _exit(!dropped ? 2 : check() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
        throw std::runtime_error("cannot run a check as the user nobody");
    return WEXITSTATUS(status) == 0;
}

Table tableOf(const std::string &text)
{
    static const TempDir dir;
    static int files = 0;
    const std::filesystem::path path = dir.write("ip" + std::to_string(files++) + ".txt", text);
    Result<Table> table = Table::open(path.string(), "ip.txt");
    if (!table)
        throw std::runtime_error(table.failure().reason);
    std::filesystem::remove(path);
    return std::move(*table);
}
