#pragma once

#include "address.h"
#include "failure.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// lookup reads words, one a line: each word is its line without the spaces, tabs and CRs
// around it, or with --field N the Nth field of the line, the fields being split by spaces,
// tabs and CRs. Of a word longer than any address only the first bytes are kept, with its
// length.
struct InputWord
{
    // More than the longest address (45 bytes), and enough to show the start of a long word.
    static constexpr std::size_t keptBytes = 65;

    std::string_view text; // the word, or its first keptBytes bytes
    std::uint64_t length = 0; // of the whole word

    bool cut() const { return length > text.size(); }
};

// The word of a line, or of an argument: the whole of it with field 0, else its field-th field
// counted from 1. A line of fewer fields gives an empty word, as a blank line does.
InputWord wordOf(std::string_view line, unsigned field = 0);

// The address a word names: an address alone, or as servers write a client into their logs, an
// IPv4 address with its port (192.0.2.1:443) or an IPv6 address in brackets, with or without its
// port ([2001:db8::1]:443, [2001:db8::1]).
std::optional<Address> addressOfWord(std::string_view word);

// Standard input for lookup -, read in blocks of whole lines that are split where they lie.
// Memory stays within a block however long a line is: a line longer than a block is read
// through without being kept, and handed out alone as its word.
class InputBlocks final
{
public:
    // The words of long lines are their field-th fields, as wordOf takes them.
    explicit InputBlocks(int fd, unsigned field = 0);

    struct Block
    {
        std::optional<InputWord> longLine; // a line longer than a block, which comes first
        std::string_view lines; // whole lines ended by LF; the input's last may have none
    };

    // The next lines; valid until the next call. False at the end of the input, and when it
    // cannot be read: status() then holds the reason.
    bool next(Block &block);
    const Status &status() const { return m_status; }

private:
    // Reads after the bytes kept at the front of the buffer; false at the end or on a failure.
    bool fill();
    // One UTF-8 byte order mark at the start of the input is skipped, as the table's loader
    // skips one.
    void skipByteOrderMark();
    // Reads through the rest of a line that fills the whole buffer.
    InputWord readLongLine();

    int m_fd;
    unsigned m_field;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0; // the first byte not handed out
    std::size_t m_end = 0;
    bool m_ended = false; // read gave the end of the input
    bool m_started = false; // the first bytes were read
    std::string m_kept; // the start of a long line's word
    Status m_status = Done {};
};
