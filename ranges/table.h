#pragma once

#include "address_file.h"
#include "failure.h"
#include "in_parts.h"
#include "range_table.h"
#include "whole_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What tells one state of a file from another. Any write to the file moves its ctime, which no
// user can set back, so an in-place edit that restores the mtime is still seen.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanoseconds = 0;

    bool operator==(const FileIdentity &) const = default;
};

// The table a run reads, opened once: one descriptor, the identity of the file it was opened as,
// and the name its messages give it. Every reader of the run reads through it, so that all of
// them see the same bytes, and none opens or stats the file again.
class Table final
{
public:
    // path is a file, or "-" for standard input, which is read to its end at once; name is how
    // messages name the table. Only a regular file is read, or a symlink to one: a directory, a
    // device or a FIFO is refused without a byte read, and so is a file of 4 GiB or more.
    static Result<Table> open(const std::string &path, std::string name);

    const std::string &name() const { return m_name; }
    bool isStandardInput() const { return m_standardInput; }
    int descriptor() const { return m_file.get(); }
    // The identity of the file as it was opened; nothing for standard input.
    const std::optional<FileIdentity> &identity() const { return m_identity; }
    // Whether path names the file the table was opened as (standard input's file, if it is one).
    bool isFile(const std::string &path) const;

    // The whole text, mapped (standard input's bytes as read), byte order mark and all.
    std::string_view mappedText() const;
    // Every row, as the viewer's loader reads them, and the lines that look like rows but are not.
    RangeTable allRows(std::vector<MalformedLine> *malformed = nullptr) const;
    // The same rows in bytes of their own rather than the file's pages, for a reader that holds
    // them long: a file that is rewritten in place meanwhile changes nothing they hold, where a
    // mapping of it would change under them, or end the program once the file is shortened.
    RangeTable allRowsCopied(std::vector<MalformedLine> *malformed = nullptr) const;
    // The rows, in file order, of the lines that hold one of the needles; no other line is split.
    RangeTable rowsContainingBytes(const std::vector<std::string> &needles) const;
    // The whole lines of the text in parts of about partBytes, each with the number of its first
    // line, after one leading byte order mark; together the whole text in order.
    struct Lines
    {
        std::string_view text;
        std::size_t firstLine = 1;
    };
    std::vector<Lines> linesInParts(std::size_t partBytes = textPartBytes) const;
    // Lets the memory that the pages of text, a part of mappedText that has been read, take go
    // back to the system; a later read of them reads the file again. For a reader that goes
    // through a large table once and keeps nothing of its text.
    void forget(std::string_view text) const;
    // The same parts without their line numbers, which take a pass over the whole text to count.
    std::vector<std::string_view> textInParts(std::size_t partBytes = textPartBytes) const;
    // The rows that rowsContainingBytes gives, read a part of textInParts at a time on several
    // threads: read gets a table of one part's rows, and what it gives for each part comes back
    // in file order. A large mapped text is mostly page faults and scanning, which the threads
    // share.
    template<typename Part, typename Read>
    std::vector<Part> rowsContainingBytesInParts(const std::vector<std::string> &needles,
        const Read &read, std::size_t partBytes = textPartBytes) const
    {
        const std::vector<std::string_view> parts = textInParts(partBytes);
        return readInParts<Part>(
            parts.size(),
            [&](std::size_t part, std::size_t) {
                RangeTable rows;
                loadRowsContaining(rows, parts[part], needles);
                return read(std::as_const(rows));
            },
            1);
    }
    // The same whole lines read from the descriptor a part at a time, rather than mapped, so that
    // a reader that is done with a part gives its memory back; standard input's bytes, already
    // read, are one part.
    class LinesRead;
    LinesRead linesReadInParts() const;

private:
    Table() = default;

    FileDescriptor m_file;
    std::optional<FileIdentity> m_identity;
    std::string m_name;
    bool m_standardInput = false;
    MappedFile m_mapped;
    FileBytes m_bytes; // standard input's
};

// Memory stays at two parts of half a megabyte whatever the file's size: a part grows only for
// a longer line.
class Table::LinesRead final
{
public:
    // The next part; an empty one at the end. A part's bytes stay where they are until next is
    // called twice more, so that one part may be worked on while the next is read. A failure is
    // the table's, by its name.
    Result<std::string_view> next();

private:
    friend class Table;
    LinesRead(const Table &table);

    std::string m_name;
    int m_fd = -1; // the table's; -1 for standard input
    std::string_view m_read; // standard input's bytes
    std::string m_buffers[2];
    std::size_t m_current = 0; // the buffer of the last part
    std::size_t m_held = 0; // the bytes read into it
    std::size_t m_cut = 0; // where the last part ends in it
    std::size_t m_offset = 0; // the bytes read from the file
    bool m_first = true;
    bool m_ended = false;
};

// The identity of an open regular file; anything else, or a descriptor the system cannot stat,
// fails. The failure names no place: the caller knows what the descriptor stands for.
Result<FileIdentity> fileIdentity(int fd);
