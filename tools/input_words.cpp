#include "input_words.h"

#include "line_format.h"
#include "lookup.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

constexpr std::string_view spaces = " \t\r";
constexpr std::size_t bufferBytes = std::size_t { 1 } << 20;

} // namespace

InputWord wordOf(std::string_view line, unsigned field)
{
    std::string_view text = trimmedWord(line);
    for (unsigned number = 1; field != 0; ++number) {
        if (text.empty())
            return {};
        const std::size_t end = std::min(text.size(), text.find_first_of(spaces));
        if (number == field) {
            text = text.substr(0, end);
            break;
        }
        text.remove_prefix(end);
        text.remove_prefix(std::min(text.size(), text.find_first_not_of(spaces)));
    }
    return { text.substr(0, InputWord::keptBytes), text.size() };
}

namespace {

// A port after an address: a colon and a number of 0 to 65535.
bool isPort(std::string_view text)
{
    if (!text.starts_with(':'))
        return false;
    text.remove_prefix(1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))
        && error == std::errc() && end == text.data() + text.size() && port <= 65535;
}

} // namespace

std::optional<Address> addressOfWord(std::string_view word)
{
    if (word.starts_with('[')) {
        // Brackets hold an IPv6 address alone: [192.0.2.1] is no way of writing IPv4.
        const std::size_t close = word.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view inside = word.substr(1, close - 1);
        const std::string_view rest = word.substr(close + 1);
        if (inside.find(':') == std::string_view::npos || (!rest.empty() && !isPort(rest)))
            return std::nullopt;
        return parseAddress(inside);
    }
    // IPv6 has two colons at least, so one colon is an IPv4 address's port.
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos || word.find(':', colon + 1) != std::string_view::npos)
        return parseAddress(word);
    const std::optional<Address> address = parseAddress(word.substr(0, colon));
    if (!address || address->family != Family::Ipv4 || !isPort(word.substr(colon)))
        return std::nullopt;
    return address;
}

InputBlocks::InputBlocks(int fd, unsigned field)
    : m_fd(fd)
    , m_field(field)
    , m_buffer(bufferBytes)
{ }

bool InputBlocks::fill()
{
    while (!m_ended && m_status && m_end < m_buffer.size()) {
        const ssize_t got = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
        if (got > 0) {
            m_end += static_cast<std::size_t>(got);
            skipByteOrderMark();
            return true;
        }
        if (got == 0)
            m_ended = true;
        else if (const int error = errno; error != EINTR)
            m_status = Failure {
                .reason = std::strerror(error), .systemError = error, .place = { .name = "stdin" }
            };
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
    // bytes from the first, wordEnd where the last one ends. With a field, seen counts the
    // fields begun, inField tells whether the last byte was in one, and wordEnd is the length of
    // the field's word.
    m_kept.clear();
    std::uint64_t seen = 0;
    std::uint64_t wordEnd = 0;
    bool inField = false;
    for (;;) {
        std::string_view bytes(m_buffer.data(), m_end);
        const std::size_t lineEnd = bytes.find('\n');
        bytes = bytes.substr(0, lineEnd);
        if (m_field != 0) {
            for (std::size_t at = 0; at < bytes.size() && seen <= m_field;) {
                if (spaces.find(bytes[at]) != std::string_view::npos) {
                    inField = false;
                    at = std::min(bytes.size(), bytes.find_first_not_of(spaces, at));
                    continue;
                }
                seen += inField ? 0 : 1;
                inField = true;
                const std::size_t end = std::min(bytes.size(), bytes.find_first_of(spaces, at));
                if (seen == m_field) {
                    const std::string_view part = bytes.substr(at, end - at);
                    if (m_kept.size() < InputWord::keptBytes)
                        m_kept.append(part.substr(0, InputWord::keptBytes - m_kept.size()));
                    wordEnd += part.size();
                }
                at = end;
            }
        } else {
            if (seen == 0)
                bytes.remove_prefix(std::min(bytes.size(), bytes.find_first_not_of(spaces)));
            if (const std::size_t last = bytes.find_last_not_of(spaces);
                last != std::string_view::npos)
                wordEnd = seen + last + 1;
            if (m_kept.size() < InputWord::keptBytes)
                m_kept.append(bytes.substr(0, InputWord::keptBytes - m_kept.size()));
            seen += bytes.size();
        }
        if (lineEnd != std::string_view::npos) {
            m_begin = lineEnd + 1;
            break;
        }
        m_end = 0;
        m_begin = 0;
        if (!fill())
            break;
    }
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
        if (m_end == m_buffer.size()) {
            block.longLine = readLongLine();
            return m_status.ok();
        }
        if (!fill()) {
            if (!m_status)
                return false;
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
