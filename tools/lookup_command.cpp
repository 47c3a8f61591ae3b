#include "commands.h"

#include "input_words.h"
#include "json_text.h"
#include "lookup.h"
#include "lookup_source.h"
#include "table_rows.h"
#include "terminal_text.h"
#include "whole_file.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>

namespace {

// iptxt lookup ADDRESS... | -: the rows that hold each address.
struct LookupChoice
{
    std::vector<std::string> words;
    bool one = false;
    bool code = false;
    bool json = false;
};

// Longer words are shown cut in messages and echoes.
constexpr std::size_t echoedBytes = InputWord::keptBytes - 1;

// Standard output, written in large blocks; the first failure is kept.
class Output final
{
public:
    // Small texts are gathered, large ones written as they are.
    void write(std::string_view text)
    {
        if (m_text.size() + text.size() < gathered) {
            m_text.append(text);
            return;
        }
        flush();
        writeNow(text);
    }
    void flush()
    {
        writeNow(m_text);
        m_text.clear();
    }
    const std::optional<Failure> &failure() const { return m_failure; }

private:
    static constexpr std::size_t gathered = std::size_t { 1 } << 16;

    void writeNow(std::string_view text)
    {
        if (m_failure || text.empty())
            return;
        if (const Status written = writeAll(STDOUT_FILENO, text); !written)
            m_failure = written.failure();
    }

    std::string m_text;
    std::optional<Failure> m_failure;
};

// The word as an echo shows it: safe for a terminal, cut when it is long.
std::string echoText(const InputWord &word)
{
    const std::string_view shown = word.text.substr(0, echoedBytes);
    return terminalText(shown) + (word.length > shown.size() ? "..." : "");
}

std::string notAnAddress(const InputWord &word)
{
    std::string text = "not an IP address: " + quoted(word.text, echoedBytes);
    if (word.length > echoedBytes)
        text += " (" + groupedDigits(word.length) + " bytes)";
    return text;
}

// One object as one line of JSON Lines, appended to out.
void appendJson(std::string &out, const nlohmann::json &object)
{
    out.append(object.dump()).push_back('\n');
}

// The answers of some words, and the message of each bad word at the place in them where it
// comes.
struct Answered
{
    struct Message
    {
        std::size_t offset; // in text
        std::uint64_t line; // counted from 1 in the words answered; 0 for an argument
        std::string text;
    };
    std::string text;
    std::vector<Message> messages;
    std::uint64_t lines = 0; // the lines of input answered
};

// Answers words one after another, as the options say.
class Answerer final
{
public:
    Answerer(const RowSource &rows, const LookupChoice &options, bool terminal)
        : m_rows(rows)
        , m_options(options)
        , m_terminal(terminal)
    { }

    // Room for the answers of this many bytes of input, so that the text is not copied as
    // it grows: an answer line is about four times its address.
    void expect(std::size_t inputBytes) { m_answered.text.reserve(inputBytes * 4 + 256); }
    // Answers an argument, or with line set the next line of the input.
    void answer(const InputWord &word, bool line);
    Answered take() { return std::move(m_answered); }

private:
    void appendRow(std::string_view address, const RowText &row);
    void appendMiss(std::string_view address);
    void appendBad(const InputWord &word, bool line);
    // Table text as this output shows it, in buffer when it has to be changed.
    std::string_view shown(std::string_view bytes, std::string &buffer) const;

    const RowSource &m_rows;
    const LookupChoice &m_options;
    bool m_terminal;
    Answered m_answered;
    std::vector<std::size_t> m_answering;
    std::array<std::string, 3> m_shown;
};

std::string_view Answerer::shown(std::string_view bytes, std::string &buffer) const
{
    if (!m_terminal)
        return bytes;
    buffer = terminalText(bytes);
    return buffer;
}

void Answerer::appendRow(std::string_view address, const RowText &row)
{
    std::string &out = m_answered.text;
    if (m_options.json) {
        appendJson(out,
            { { "address", address }, { "code", jsonText(rowLabel(row)) },
                { "country", jsonText(row.country) }, { "line", jsonText(row.line) } });
        return;
    }
    std::optional<std::string_view> label;
    if (m_options.code)
        label = shown(rowLabel(row), m_shown[0]);
    appendAnswerLine(
        out, address, label, shown(row.country, m_shown[1]), shown(row.line, m_shown[2]));
}

void Answerer::appendMiss(std::string_view address)
{
    if (m_options.json)
        appendJson(m_answered.text, { { "address", address }, { "country", nullptr } });
    else
        appendMissLine(m_answered.text, address);
}

void Answerer::appendBad(const InputWord &word, bool line)
{
    if (m_options.one && !m_options.json)
        m_answered.text.append(echoText(word)).append("\t!\n");
    if (m_options.one && m_options.json) {
        std::string address(word.text.substr(0, echoedBytes));
        if (word.length > address.size())
            address += "...";
        appendJson(m_answered.text,
            { { "address", jsonText(address) }, { "error", "not an IP address" } });
    }
    m_answered.messages.push_back(
        { m_answered.text.size(), line ? m_answered.lines : 0, notAnAddress(word) });
}

void Answerer::answer(const InputWord &word, bool line)
{
    m_answered.lines += line ? 1 : 0;
    if (word.length == 0) {
        if (m_options.one)
            m_answered.text.append(m_options.json ? "{}\n" : "\n");
        return;
    }
    const std::optional<Address> address = word.cut() ? std::nullopt : parseAddress(word.text);
    if (!address) {
        appendBad(word, line);
        return;
    }
    const Answers answers = m_options.one ? Answers::One : Answers::Every;
    if (!eachAnswer(m_rows, *address, answers, m_answering,
            [&](std::size_t, const RowText &text) { appendRow(word.text, text); }))
        appendMiss(word.text);
}

// Standard output and standard error, written in the order of the words answered: the
// answers before a message are written before it.
class Writer final
{
public:
    // Returns false when a message was written.
    bool write(const Answered &answered)
    {
        std::size_t written = 0;
        for (const Answered::Message &message : answered.messages) {
            m_out.write(std::string_view(answered.text).substr(written, message.offset - written));
            written = message.offset;
            m_out.flush();
            std::cerr << "iptxt: ";
            if (message.line != 0)
                std::cerr << "stdin:" << m_lines + message.line << ": ";
            std::cerr << message.text << std::endl;
        }
        m_out.write(std::string_view(answered.text).substr(written));
        m_lines += answered.lines;
        return answered.messages.empty();
    }
    Output &output() { return m_out; }

private:
    Output m_out;
    std::uint64_t m_lines = 0; // of the input, written so far
};

// Lines are answered in pieces of about this many bytes, several pieces at once.
constexpr std::size_t pieceBytes = std::size_t { 1 } << 16;

// The lines cut into pieces of whole lines.
std::vector<std::string_view> piecesOf(std::string_view lines)
{
    std::vector<std::string_view> pieces;
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.size(), lines.find('\n', pieceBytes));
        pieces.push_back(lines.substr(0, end + 1));
        lines.remove_prefix(std::min(lines.size(), end + 1));
    }
    return pieces;
}

// The answers of each piece of lines, several pieces at once.
std::vector<Answered> answerLines(
    const RowSource &rows, const LookupChoice &options, bool terminal, std::string_view lines)
{
    const std::vector<std::string_view> pieces = piecesOf(lines);
    if (pieces.empty())
        return {};
    return readInParts<Answered>(
        pieces.size(),
        [&](std::size_t from, std::size_t) {
            Answerer answerer(rows, options, terminal);
            std::string_view piece = pieces[from];
            answerer.expect(piece.size());
            while (!piece.empty()) {
                const std::size_t end = std::min(piece.size(), piece.find('\n'));
                answerer.answer(wordOf(piece.substr(0, end)), true);
                piece.remove_prefix(std::min(piece.size(), end + 1));
            }
            return answerer.take();
        },
        1);
}

// Answers the lines of standard input; false when one was not an address or it could not be
// read. The answers of a block are written while the next block is answered.
bool answerStandardInput(
    const RowSource &rows, const LookupChoice &options, bool terminal, Writer &writer)
{
    InputBlocks input(STDIN_FILENO);
    bool allAddresses = true;
    std::future<void> writing;
    for (InputBlocks::Block block; input.next(block);) {
        std::vector<Answered> answers;
        if (block.longLine) {
            Answerer answerer(rows, options, terminal);
            answerer.answer(*block.longLine, true);
            answers.push_back(answerer.take());
        }
        for (Answered &piece : answerLines(rows, options, terminal, block.lines))
            answers.push_back(std::move(piece));
        if (writing.valid())
            writing.get();
        writing = std::async(
            std::launch::async, [&writer, &allAddresses, answers = std::move(answers)] {
                for (const Answered &piece : answers)
                    allAddresses &= writer.write(piece);
            });
    }
    if (writing.valid())
        writing.get();
    if (input.failure()) {
        writer.output().flush();
        std::cerr << "iptxt: stdin: " << input.failure()->reason << std::endl;
        return false;
    }
    return allAddresses;
}

int runLookup(const TableSource &source, const LookupChoice &options)
{
    const bool fromStdin
        = std::find(options.words.begin(), options.words.end(), "-") != options.words.end();
    if (source.path == "-" && fromStdin) {
        std::cerr << "iptxt: standard input cannot hold both the table (-f -) and the addresses "
                     "(-); see iptxt lookup --help\n";
        return 2;
    }
    // A closed descriptor would be taken by the first file opened: the table would then be
    // read as the addresses, or the answers written into a file.
    if (fromStdin && ::fcntl(STDIN_FILENO, F_GETFD) == -1) {
        std::cerr << "iptxt: stdin: " << std::strerror(errno) << '\n';
        return 1;
    }
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        std::cerr << "iptxt: standard output: " << std::strerror(errno) << '\n';
        return 1;
    }
    const std::unique_ptr<LookupRows> rows = openLookupRows(source, fromStdin, std::cerr);
    if (!rows)
        return 1;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    Writer writer;
    bool allAddresses = true;
    for (const std::string &word : options.words) {
        if (word == "-") {
            allAddresses &= answerStandardInput(*rows, options, terminal, writer);
            continue;
        }
        Answerer answerer(*rows, options, terminal);
        answerer.answer(wordOf(word), false);
        allAddresses &= writer.write(answerer.take());
    }
    writer.output().flush();
    if (const std::optional<Failure> table = rows->failure()) {
        // The cache failed while answering and the table could not be read again.
        std::cerr << "iptxt: " << terminalText(table->what) << ": " << table->reason << '\n';
        return 1;
    }
    if (const std::optional<Failure> &failure = writer.output().failure()) {
        std::cerr << "iptxt: standard output: " << failure->reason << '\n';
        return 1;
    }
    return allAddresses ? 0 : 1;
}

// The command line.

constexpr std::string_view lookupFooter = R"(
Prints ADDRESS<TAB>COUNTRY<TAB>LINE for every row that holds the address, in file order,
and ADDRESS<TAB>- when no row does. With -, addresses are read from standard input, one a
line. An IPv4-mapped address (::ffff:192.0.2.1) is looked up as IPv4. --one prints exactly
one line per input line: the narrowest row that holds the address (of rows of one size, the
first), WORD<TAB>! for a word that is not an address, and an empty line for a blank one.
--code adds the row's location label as the second field; --json writes one JSON object a
line instead (fields address, code, country, line; see iptxt(1)). On a terminal, control
characters from the table are shown as \xNN. The table's index is kept under
$XDG_CACHE_HOME/plexora (or ~/.cache/plexora) for the next lookup.
Exit status: 0 every word answered, 1 a word was not an IP address or the table is unreadable.

Examples:
  iptxt lookup 194.25.0.1 2001:db8::1
  cut -d' ' -f1 access.log | iptxt lookup --one - | paste access.log -)";

void addAddresses(CLI::App &app, LookupChoice &options)
{
    app.add_option(
           "ADDRESS", options.words, "IPv4 or IPv6 addresses; - reads them from standard input")
        ->required();
}

Run addLookupOptions(CLI::App &app, TableSource &table)
{
    auto options = std::make_shared<LookupChoice>();
    addTableOption(app, table);
    addAddresses(app, *options);
    app.add_flag("--one", options->one,
        "one line per address: the row that answers for it (the narrowest, then the first)");
    app.add_flag("--code", options->code, "add the row's location label as the second field");
    app.add_flag("--json", options->json, "write JSON Lines, one object per answer");
    app.footer(std::string(lookupFooter));
    return [&table, options] { return runLookup(table, *options); };
}

// The same with its addresses alone, for a command line that names no option. Scripts run lookup
// by the thousand, and making the options was near a tenth of each run.
Run addLookupAddresses(CLI::App &app, TableSource &table)
{
    auto options = std::make_shared<LookupChoice>();
    addAddresses(app, *options);
    return [&table, options] { return runLookup(table, *options); };
}

} // namespace

const Command lookupCommand {
    .name = "lookup",
    .description = "which rows hold each address",
    .addOptions = addLookupOptions,
    .addPositionals = addLookupAddresses,
};
