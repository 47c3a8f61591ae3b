#pragma once

#include "download_file.h"
#include "failure.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

// A file packed by xz, gzip, bzip2 or zstd, unpacked by import's unpacker (libarchive) into a
// download beside it, at most maxSize bytes of it; nothing when the file is not packed. The
// signature covers the unpacked bytes, and libloc reads them from a file.
Result<std::optional<DownloadFile>> unpackedCopy(
    int fd, const std::filesystem::path &directory, const std::string &name, std::uint64_t maxSize);

// Checks an IPFire location database by libloc's own signature check against the public key
// in keyFile, after the offsets its reader trusts; its creation time.
Result<std::time_t> verifySignedDatabase(int fd, const std::string &keyFile);
