#pragma once

#include "failure.h"
#include "output_file.h"
#include "whole_file.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// A file for bytes unpacked from an archive that a library must open: unnamed, in the temporary
// directory ($TMPDIR, else /var/tmp or /tmp), so that what an archive inflates to takes disk
// rather than memory; in memory only where no such file can be made.
FileDescriptor scratchFile();

// An input, open. Text is read whole (a pipe cannot be read twice); a binary database stays in
// its file and is read in place by its library.
class InputFile final
{
public:
    // Opens without blocking and refuses what is not a regular file or a pipe. "-" is standard
    // input.
    Status open(const std::filesystem::path &path);
    // Reads what is left of the file to the end, after the bytes peeked at.
    Status readAll();
    // Becomes the member of an archive, named name: text in memory, or a binary database in a
    // scratch file, which its library can open.
    Status openMember(std::string name, FileBytes bytes, std::string_view packing);
    // Becomes the member of an archive, named name, unpacked into file (a scratch file): a
    // binary database, which its library opens.
    Status openUnpacked(std::string name, FileDescriptor file, std::string_view packing);
    // "gzip", "zip", "tar", ... for a member unpacked from one, otherwise empty.
    std::string_view packing() const { return m_packing; }
    // A pipe's bytes, read at open: empty for a regular file.
    const FileBytes &pipeBytes() const { return m_text; }

    int fd() const { return m_fd; }
    bool isRegular() const { return m_regular; }
    std::size_t size() const { return m_size; } // in bytes, as it was opened
    const std::string &name() const { return m_name; } // as given, not yet escaped
    // The first and last bytes, for telling a binary format: read without using up a pipe.
    const std::string &head() const { return m_head; }
    const std::string &tail() const { return m_tail; }
    // Text read whole: all of the file.
    std::string_view text() const { return { m_text.data(), m_text.size() }; }
    // Gives back the memory of the text once it is read.
    void dropText() { FileBytes().swap(m_text); }
    // A path by which a library can open this same file.
    std::string procPath() const;

private:
    // Reads the first and last bytes of the open regular file of size bytes.
    Status readEnds(std::size_t size);
    Failure failed(int error) const;
    Failure failed(const Failure &failure) const;

    std::string m_name;
    FileDescriptor m_owned; // none for standard input, which stays open
    int m_fd = -1;
    bool m_regular = false;
    std::size_t m_size = 0;
    std::string_view m_packing;
    std::string m_head;
    std::string m_tail;
    FileBytes m_text;
};
