#pragma once

#include "download_file.h"
#include "failure.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

// A file packed by xz, gzip or bzip2, unpacked by libarchive into a download beside it, at most
// maxSize bytes of it; nothing when the file is not packed.
Result<std::optional<DownloadFile>> unpackedCopy(
    int fd, const std::filesystem::path &directory, const std::string &name, std::uint64_t maxSize);

// Checks an IPFire location database by libloc's own signature check against the public key
// in keyFile, after the offsets its reader trusts; its creation time. A Failure's what is empty.
Result<std::time_t> verifySignedDatabase(int fd, const std::string &keyFile);
