#pragma once

#include "failure.h"
#include "whole_file.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Compressed and archived inputs, told by their first bytes rather than their names: DB-IP ships
// .csv.gz and .mmdb.gz, IP2Location and GeoLite2's CSV come as .zip, GeoLite2's database as
// .tar.gz. libarchive reads them as a stream, one member after another, so that a member is
// inflated only as far as the importer asks: its first bytes tell whether it is a table at all.

// How many of a file's first bytes tell its packing: a tar's "ustar" is at byte 257.
inline constexpr std::size_t packingSpan = 512;

// "gzip", "xz", "bzip2", "zstd", "zip" or "tar" for the packing that head (a file's first bytes,
// up to packingSpan) starts, or empty for none.
std::string_view packingOf(std::string_view head);

// One member of an archive, or the one file of a compressed file.
struct MemberEntry
{
    std::string name; // inside the archive; of a compressed file, the file's name less its suffix
    bool regular = true; // false for a folder, a link or a device
    bool encrypted = false;
};

class Unpacker final
{
public:
    // At most limit bytes are unpacked from all the members together. With archives false, only
    // a compressed file is read, as the one file it holds, never taken for a tar or a zip:
    // for a download that is one packed file, such as a signed database.
    explicit Unpacker(std::size_t limit = largestFile, bool archives = true);
    ~Unpacker();
    Unpacker(const Unpacker &) = delete;
    Unpacker &operator=(const Unpacker &) = delete;

    // fd is read from its start when bytes is empty (a regular file, which a zip's directory is
    // sought in); otherwise bytes are the input's, read already. name is the input's, which
    // names the one member of a compressed file and is where every failure lies.
    Status open(int fd, const FileBytes &bytes, std::string_view name);
    // Whether the input holds named members (zip, tar) rather than one compressed file.
    bool holdsMembers() const;
    // The input's packing: "zip" or "tar" for an archive, however compressed, else the
    // compressor's name.
    std::string_view packing() const;

    // The next member, or none at the end. What is left of the member before is skipped, which
    // for a zip on disk is a seek.
    Result<std::optional<MemberEntry>> next();
    // Appends up to most more bytes of the member to out; false once the member has ended.
    Result<bool> read(FileBytes &out, std::size_t most);
    // Appends the rest of the member to out. With text, stops at the first NUL byte, which no
    // text table holds, so that what follows a table's first lines is not inflated whole
    // whatever it is.
    Status readRest(FileBytes &out, bool text = false);
    // Writes the rest of the member to fd.
    Status copyRest(int fd);

private:
    struct State;
    std::unique_ptr<State> m;
};
