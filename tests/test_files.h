#pragma once

#include <filesystem>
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

private:
    std::filesystem::path m_path;
};
