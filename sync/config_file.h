#pragma once

#include "failure.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The INI files of /etc/plexora (sync.conf, update.conf), read by inih one checked line at a
// time: a byte order mark at the start is dropped and one anywhere else refused, as are a
// control character and a line longer than inih's buffer (a comment of any length is read), and
// "#" starts a comment, also after a value. Each configuration reads its own sections and keys.
class ConfigParse
{
public:
    std::string path;
    std::size_t line = 0; // of the line being read
    std::optional<Failure> failure;

    // A failure at the line where of the file.
    Failure problem(std::size_t where, std::string reason) const;
    // Stops the reading with reason, at the current line.
    void fail(std::string reason);

    // A line that starts with "[", trimmed, before inih reads it: its line number is known
    // here, and inih calls the handler for key lines only. A line without its "]" is left to
    // inih, which refuses it.
    virtual void startSection(std::string_view line) = 0;
    // Each key = value line, the value trimmed and without its comment; value may be empty.
    virtual void key(const std::string &name, std::string_view value) = 0;

protected:
    ~ConfigParse() = default;
};

// Reads the file at path into parse; lineForm says what a line is to be, for a line inih cannot
// read ("a [group], a key = value line or a # comment").
Status readConfigFile(const std::string &path, ConfigParse &parse, std::string_view lineForm);
