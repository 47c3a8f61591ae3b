/*
 * Cuts the bytes of a descriptor into blocks of whole lines within one fixed buffer, and trims
 * single lines to words. next() moves the unfinished tail to the front, lets fill() append one
 * read at a time, and hands out everything up to the last LF. A buffer that is full without an LF
 * goes to readLongLine(), which consumes that line alone. The views handed out point into m_buffer
 * or m_kept, which the next call changes.
 */
#include "input_words.h"

#include "line_format.h"
#include "lookup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::string_view spaces = " \t\r";
constexpr std::size_t bufferBytes = std::size_t { 1 } << 20;

} // namespace

InputWord wordOf(std::string_view line)
{
    const std::string_view text = trimmedWord(line);
    return { text.substr(0, InputWord::keptBytes), text.size() };
}

InputBlocks::InputBlocks(int fd)
    : m_fd(fd)
    , m_buffer(bufferBytes)
{ }

bool InputBlocks::fill()
{
    // Only an interrupted read goes round again: one successful read, however short, returns, so
    // lines from a slow pipe do not wait for a full buffer.
    while (!m_ended && !m_failure && m_end < m_buffer.size()) {
        const ssize_t got = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
        if (got > 0) {
            m_end += static_cast<std::size_t>(got);
            skipByteOrderMark();
            return true;
        }
        if (got == 0)
            m_ended = true;
        else if (errno != EINTR)
            m_failure = Failure { "stdin", std::strerror(errno), errno };
    }
    return false;
}

void InputBlocks::skipByteOrderMark()
{
    if (m_started)
        return;
    m_started = true;
    if (std::string_view(m_buffer.data(), m_end).starts_with(line_format::byteOrderMark)) {
        std::memmove(m_buffer.data(), m_buffer.data() + line_format::byteOrderMark.size(),
            m_end - line_format::byteOrderMark.size());
        m_end -= line_format::byteOrderMark.size();
    }
}

InputWord InputBlocks::readLongLine()
{
    // The word runs from the first byte that is not a space to the last one; seen counts the
    // bytes from the first, wordEnd where the last one ends.
    m_kept.clear();
    std::uint64_t seen = 0;
    std::uint64_t wordEnd = 0;
    for (;;) {
        std::string_view bytes(m_buffer.data(), m_end);
        const std::size_t lineEnd = bytes.find('\n');
        bytes = bytes.substr(0, lineEnd);
        // seen stays 0 while only spaces have come, so leading spaces are dropped even when they
        // fill several buffers.
        if (seen == 0)
            bytes.remove_prefix(std::min(bytes.size(), bytes.find_first_not_of(spaces)));
        if (const std::size_t last = bytes.find_last_not_of(spaces); last != std::string_view::npos)
            wordEnd = seen + last + 1;
        if (m_kept.size() < InputWord::keptBytes)
            m_kept.append(bytes.substr(0, InputWord::keptBytes - m_kept.size()));
        seen += bytes.size();
        if (lineEnd != std::string_view::npos) {
            m_begin = lineEnd + 1;
            break;
        }
        m_end = 0;
        m_begin = 0;
        if (!fill())
            break;
    }
    // m_kept may hold spaces after the word: 3 bytes followed by a megabyte of spaces keep 65
    // bytes, which wordEnd = 3 cuts back to 3.
    const std::string_view kept = m_kept;
    return { kept.substr(0, std::min<std::uint64_t>(kept.size(), wordEnd)), wordEnd };
}

bool InputBlocks::next(Block &block)
{
    block = {};
    // What the last block left, an unfinished line, moves to the front.
    std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
    std::size_t searched = 0;
    std::size_t lastEnd = std::string_view::npos;
    while (lastEnd == std::string_view::npos) {
        // Must come before fill(), which returns false on a full buffer without reading; that
        // would be taken for the end of the input.
        if (m_end == m_buffer.size()) {
            block.longLine = readLongLine();
            return !m_failure;
        }
        if (!fill()) {
            if (m_failure)
                return false;
            // The input ended without a final LF: the rest goes out as it is, and the next call
            // finds nothing and returns false.
            block.lines = std::string_view(m_buffer.data(), m_end);
            m_begin = m_end;
            return !block.lines.empty();
        }
        // Only what was read now is searched, so that a long line is not searched again.
        const std::size_t found
            = std::string_view(m_buffer.data() + searched, m_end - searched).rfind('\n');
        if (found != std::string_view::npos)
            lastEnd = searched + found;
        searched = m_end;
    }
    m_begin = lastEnd + 1;
    block.lines = std::string_view(m_buffer.data(), m_begin);
    return true;
}
