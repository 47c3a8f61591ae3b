#include "config_file.h"

#include "terminal_text.h"
#include "trimmed.h"
#include "whole_file.h"

#include <ini.h>

namespace {

// inih is given a line buffer of this many bytes; a longer line is refused, not split. A
// comment line of any length is read, for inih sees it as a blank line.
constexpr int longestLine = 8192;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isControl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// What inih's reader and handler are given.
struct Reading
{
    ConfigParse &parse;
    std::string_view text;
    std::size_t at = 0;
};

// inih's fgets: the next line of the text, checked before inih sees it.
char *nextLine(char *buffer, int size, void *stream)
{
    Reading &reading = *static_cast<Reading *>(stream);
    ConfigParse &parse = reading.parse;
    if (parse.failure || reading.at >= reading.text.size())
        return nullptr;
    std::size_t end = reading.text.find('\n', reading.at);
    end = end == std::string_view::npos ? reading.text.size() : end + 1;
    std::string_view line = reading.text.substr(reading.at, end - reading.at);
    reading.at = end;
    ++parse.line;
    if (line.starts_with(byteOrderMark)) {
        parse.fail(parse.line == 1
                ? "the file starts with a second byte order mark (EF BB BF)"
                : "the line starts with a byte order mark (EF BB BF), which belongs only at the "
                  "start of the file");
        return nullptr;
    }
    const std::string_view content = line.substr(0, line.find_last_not_of("\r\n") + 1);
    const std::string_view text = trimmed(content, isSpaceTabOrCr);
    // inih is given a blank line for a comment, so that one of any length is read.
    const bool comment = text.starts_with('#') || text.starts_with(';');
    if (!comment && line.size() + 1 >= static_cast<std::size_t>(size)) {
        parse.fail("the line is longer than " + std::to_string(size - 3) + " bytes");
        return nullptr;
    }
    for (const char c : content)
        if (isControl(static_cast<unsigned char>(c))) {
            parse.fail("the line holds the control character " + terminalText(std::string(1, c)));
            return nullptr;
        }
    if (comment)
        line = "\n";
    else if (text.starts_with('[') && text.find(']') != std::string_view::npos)
        parse.startSection(text);
    if (parse.failure)
        return nullptr;
    line.copy(buffer, line.size());
    buffer[line.size()] = '\0';
    return buffer;
}

int onKey(void *user, const char *, const char *key, const char *value)
{
    ConfigParse &parse = static_cast<Reading *>(user)->parse;
    parse.key(key, value);
    return parse.failure ? 0 : 1;
}

} // namespace

Failure ConfigParse::problem(std::size_t where, std::string reason) const
{
    return Failure { .reason = std::move(reason), .place = { .name = path, .line = where } };
}

void ConfigParse::fail(std::string reason)
{
    failure = problem(line, std::move(reason));
}

Status readConfigFile(const std::string &path, ConfigParse &parse, std::string_view lineForm)
{
    const Result<FileBytes> bytes = readRegularFile(path);
    if (!bytes)
        return named(bytes.failure(), path);
    parse.path = path;
    Reading reading { parse, { bytes->data(), bytes->size() } };
    if (reading.text.starts_with(byteOrderMark))
        reading.text.remove_prefix(byteOrderMark.size());
    // "#" starts a comment, also after a value; a value is one line.
    static char commentPrefixes[] = "#;";
    static char inlinePrefixes[] = "#";
    ini_start_comment_prefixes = commentPrefixes;
    ini_inline_comment_prefixes = inlinePrefixes;
    ini_allow_inline_comments = true;
    ini_allow_multiline = false;
    ini_allow_no_value = false;
    ini_stop_on_first_error = true;
    ini_use_stack = false;
    ini_allow_realloc = false;
    ini_max_line = longestLine;
    // The heap buffer, not ini_max_line, is what inih reads into without its stack.
    ini_initial_alloc = longestLine;
    ini_allow_bom = false; // the one at the start is dropped above; another one is an error
    const int bad = ini_parse_stream(nextLine, &reading, onKey, &reading);
    if (parse.failure)
        return *parse.failure;
    if (bad != 0)
        return parse.problem(static_cast<std::size_t>(bad), "not " + std::string(lineForm));
    return Done {};
}
