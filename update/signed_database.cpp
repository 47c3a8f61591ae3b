#include "signed_database.h"

#include "compressed.h"
#include "libloc_check.h"
#include "libloc_library.h"
#include "whole_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

Result<std::optional<DownloadFile>> unpackedCopy(
    int fd, const std::filesystem::path &directory, const std::string &name, std::uint64_t maxSize)
{
    char head[packingSpan] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got < 0)
        return Failure { .reason = std::strerror(errno), .systemError = errno };
    const std::string_view packing = packingOf({ head, static_cast<std::size_t>(got) });
    if (packing.empty())
        return std::optional<DownloadFile> {};
    if (packing == "zip" || packing == "tar")
        return Failure { .reason
            = "is a " + std::string(packing) + " archive, not a packed database" };
    // import's unpacker, for the one file alone; a small file that unpacks to far more is refused
    // below as it grows, with the key that bounds it.
    Unpacker unpacker(largestFile, false);
    if (const Status opened = unpacker.open(fd, {}, name); !opened)
        return Failure { .reason
            = "the packed file cannot be unpacked: " + opened.failure().reason };
    if (const auto member = unpacker.next(); !member || !*member)
        return Failure { .reason = "the packed file cannot be unpacked: "
                + (member ? std::string("it holds nothing") : member.failure().reason) };
    Result<DownloadFile> out = DownloadFile::create(directory, name);
    if (!out)
        return out.failure();
    FileBytes buffer;
    std::uint64_t total = 0;
    for (;;) {
        buffer.clear();
        const Result<bool> more = unpacker.read(buffer, 1 << 16);
        if (!more)
            return Failure { .reason
                = "the packed file cannot be unpacked: " + more.failure().reason };
        total += buffer.size();
        if (total > maxSize)
            return Failure { .reason = "the packed file unpacks to more than max-size ("
                    + std::to_string(maxSize) + " bytes)" };
        if (!*more)
            break;
        if (const Status written
            = writeAll(out->fd(), std::string_view(buffer.data(), buffer.size()));
            !written)
            return Failure { .reason
                = "cannot write the unpacked file: " + written.failure().reason };
    }
    return std::optional<DownloadFile>(std::move(*out));
}

Result<std::time_t> verifySignedDatabase(int fd, const std::string &keyFile)
{
    if (const Result<std::size_t> checked = checkLocationDatabase(fd); !checked)
        return Failure { .reason
            = "not a location database libloc can read safely: " + checked.failure().reason };
    const Loc &f = loc();
    if (!f.loaded)
        return f.loaded.failure();
    FILE *key = std::fopen(keyFile.c_str(), "re");
    if (key == nullptr)
        return Failure { .reason = "cannot read the key " + keyFile + ": " + std::strerror(errno),
            .systemError = errno };
    const int copy = ::dup(fd);
    FILE *file = copy >= 0 ? ::fdopen(copy, "r") : nullptr;
    if (file == nullptr) {
        std::fclose(key);
        return Failure { .reason = std::strerror(errno), .systemError = errno };
    }
    struct loc_ctx *context = nullptr;
    struct loc_database *database = nullptr;
    std::string problem;
    std::time_t created = 0;
    if (f.newContext(&context) != 0)
        problem = "libloc cannot start";
    else {
        f.setLogFunction(context, quietLoc);
        if (f.newDatabase(context, &database, file) != 0)
            problem = "libloc cannot open it as a location database";
        else if (f.verify(database, key) != 0)
            problem = "its signature does not match the key " + keyFile;
        else
            created = f.createdAt(database);
    }
    if (database != nullptr)
        f.unrefDatabase(database);
    if (context != nullptr)
        f.unrefContext(context);
    std::fclose(file);
    std::fclose(key);
    if (!problem.empty())
        return Failure { .reason = problem };
    return created;
}
