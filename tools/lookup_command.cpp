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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <limits>
#include <memory>

namespace {

// iptxt lookup ADDRESS... | -: the rows that hold each address.
struct LookupChoice
{
    std::vector<std::string> words;
    unsigned field
        = 0; // the field of each line of standard input that holds the address; 0 the line
    bool one = false;
    bool code = false;
    bool json = false;
};

// Longer words are shown cut in messages and echoes.
constexpr std::size_t echoedBytes = InputWord::keptBytes - 1;
// The answers of a piece of input held at most before it is written, about four times what a
// piece's answers take when each address lies in a row or two; past it, the rest of the piece
// is answered in its turn straight to the output, so that memory stays the same however many
// rows hold an address.
constexpr std::size_t heldAnswerBytes = std::size_t { 1 } << 20;
// Answers written straight to the output are passed on in blocks of this size.
constexpr std::size_t passedOnBytes = std::size_t { 1 } << 16;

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
    const Status &status() const { return m_status; }

private:
    static constexpr std::size_t gathered = std::size_t { 1 } << 16;

    void writeNow(std::string_view text)
    {
        if (!m_status || text.empty())
            return;
        if (const Status written = writeAll(STDOUT_FILENO, text); !written)
            m_status = written;
    }

    std::string m_text;
    Status m_status = Done {};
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
    // The lines of input left when the answers grew too large to be held: the writer answers
    // them in their turn, straight to the output.
    std::string rest;
};

class Writer;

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
    // The answers go to writer as they grow, so that an address that many rows hold, or many
    // such addresses, never have their whole output in memory.
    void streamTo(Writer &writer) { m_writer = &writer; }
    // Answers an argument, or with line set the next line of the input. Without a writer, false
    // when its answers would take the held text past heldAnswerBytes: nothing of the word is
    // kept, and it is left for the writer to answer in its turn.
    bool answer(const InputWord &word, bool line);
    Answered take() { return std::move(m_answered); }
    // Writes what is held; false when a word was not an address. Only with a writer.
    bool finish();

private:
    void answerWord(const InputWord &word, bool line);
    void passOn();
    void appendRow(std::string_view address, const RowText &row);
    void appendMiss(std::string_view address);
    void appendBad(const InputWord &word, bool line);
    // Table text as this output shows it, in buffer when it has to be changed.
    std::string_view shown(std::string_view bytes, std::string &buffer) const;

    const RowSource &m_rows;
    const LookupChoice &m_options;
    bool m_terminal;
    Writer *m_writer = nullptr;
    bool m_full = false; // the held text went past heldAnswerBytes
    bool m_allAddresses = true; // of the answers passed on to the writer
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
    if (m_writer != nullptr && out.size() >= passedOnBytes)
        passOn();
    if (m_writer == nullptr && out.size() > heldAnswerBytes) {
        m_full = true; // the word is answered again by the writer: the rest is not worth making
        return;
    }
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

bool Answerer::answer(const InputWord &word, bool line)
{
    const std::size_t text = m_answered.text.size();
    const std::size_t messages = m_answered.messages.size();
    const std::uint64_t lines = m_answered.lines;
    answerWord(word, line);
    if (m_full) {
        m_answered.text.resize(text);
        m_answered.messages.resize(messages);
        m_answered.lines = lines;
        return false;
    }
    if (m_writer != nullptr && m_answered.text.size() >= passedOnBytes)
        passOn();
    return true;
}

void Answerer::answerWord(const InputWord &word, bool line)
{
    m_answered.lines += line ? 1 : 0;
    if (word.length == 0) {
        if (m_options.one)
            m_answered.text.append(m_options.json ? "{}\n" : "\n");
        return;
    }
    const std::optional<Address> address = word.cut() ? std::nullopt : addressOfWord(word.text);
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
            Place place;
            if (message.line != 0)
                place = { .name = "stdin", .line = m_lines + message.line };
            std::cerr << failureMessage("iptxt", { .reason = message.text, .place = place })
                      << std::endl;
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

void Answerer::passOn()
{
    m_allAddresses &= m_writer->write(m_answered);
    m_answered.text.clear();
    m_answered.messages.clear();
    m_answered.lines = 0;
}

bool Answerer::finish()
{
    passOn();
    return m_allAddresses;
}

// Answers lines straight to the writer, one after another; false when one was not an address.
bool answerInTurn(const RowSource &rows, const LookupChoice &options, bool terminal,
    std::string_view lines, Writer &writer)
{
    Answerer answerer(rows, options, terminal);
    answerer.streamTo(writer);
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.size(), lines.find('\n'));
        answerer.answer(wordOf(lines.substr(0, end), options.field), true);
        lines.remove_prefix(std::min(lines.size(), end + 1));
    }
    return answerer.finish();
}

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
                if (!answerer.answer(wordOf(piece.substr(0, end), options.field), true))
                    break;
                piece.remove_prefix(std::min(piece.size(), end + 1));
            }
            Answered answered = answerer.take();
            answered.rest = piece;
            return answered;
        },
        1);
}

// Answers the lines of standard input; false when one was not an address or it could not be
// read, and then unreadable is set. The answers of a block are written while the next block is
// answered.
bool answerStandardInput(const RowSource &rows, const LookupChoice &options, bool terminal,
    Writer &writer, bool &unreadable)
{
    InputBlocks input(STDIN_FILENO, options.field);
    // Lines from a pipe or a terminal, such as a log that is being written, are answered as they
    // come: what was read is answered before the program waits for more.
    struct stat status
    {
    };
    const bool asTheyCome = ::fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode);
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
        writing = std::async(std::launch::async,
            [&rows, &options, terminal, &writer, &allAddresses, asTheyCome,
                answers = std::move(answers)] {
                for (const Answered &piece : answers) {
                    allAddresses &= writer.write(piece);
                    if (!piece.rest.empty())
                        allAddresses &= answerInTurn(rows, options, terminal, piece.rest, writer);
                }
                if (asTheyCome)
                    writer.output().flush();
            });
    }
    if (writing.valid())
        writing.get();
    if (!input.status()) {
        writer.output().flush();
        std::cerr << failureMessage("iptxt", input.status().failure()) << std::endl;
        unreadable = true;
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
        std::cerr << failureMessage("iptxt",
            { .reason = std::strerror(errno), .systemError = errno, .place = { .name = "stdin" } })
                  << '\n';
        return 1;
    }
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        std::cerr << failureMessage("iptxt",
            { .reason = std::strerror(errno),
                .systemError = errno,
                .place = { .name = "standard output" } })
                  << '\n';
        return 1;
    }
    const std::unique_ptr<LookupRows> rows = openLookupRows(source, fromStdin, std::cerr);
    if (!rows)
        return 1;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    Writer writer;
    bool allAddresses = true;
    bool unreadable = false;
    for (const std::string &word : options.words) {
        if (word == "-") {
            allAddresses &= answerStandardInput(*rows, options, terminal, writer, unreadable);
            continue;
        }
        Answerer answerer(*rows, options, terminal);
        answerer.streamTo(writer);
        answerer.answer(wordOf(word), false);
        allAddresses &= answerer.finish();
    }
    writer.output().flush();
    if (const Status table = rows->status(); !table) {
        // The cache failed while answering and the table could not be read again.
        std::cerr << failureMessage("iptxt", table.failure()) << '\n';
        return 1;
    }
    if (const Status &written = writer.output().status(); !written) {
        std::cerr << failureMessage("iptxt", named(written.failure(), "standard output")) << '\n';
        return 1;
    }
    // --one marks a word that is not an address in its own line, where a pipeline over a log
    // sees it; its exit status is kept for what cannot be read, so that under set -o pipefail a
    // log line with a "-" for its address does not fail the pipeline.
    if (options.one)
        return unreadable ? 1 : 0;
    return allAddresses ? 0 : 1;
}

// The command line.

constexpr std::string_view lookupFooter = R"(
Prints ADDRESS<TAB>COUNTRY<TAB>LINE for every row that holds the address, in file order,
and ADDRESS<TAB>- when no row does. With -, addresses are read from standard input, one a
line, or with --field N from the Nth field of each line (fields split on spaces and tabs),
each line answered as it comes. An address may carry a port as a log writes it (192.0.2.1:443,
[2001:db8::1]:443, [2001:db8::1]); an IPv4-mapped one (::ffff:192.0.2.1) is looked up as IPv4.
--one prints exactly one line per input line: the narrowest row that holds the address (of
rows of one size, the first), WORD<TAB>! for a word that is not an address, and an empty line
for a blank one or one without the field.
--code adds the row's location label as the second field; --json writes one JSON object a
line instead (fields address, code, country, line; see iptxt(1)). On a terminal, control
characters from the table are shown as \xNN. The table's index is kept under
$XDG_CACHE_HOME/plexora (or ~/.cache/plexora) for the next lookup; for a table under
/var/lib/plexora, root's lookups and iptxt update keep it in /var/cache/plexora for every user.
Exit status: 0 every word answered, 1 the table or the input is unreadable, or without --one
a word was not an IP address (--one marks it in its line, and still exits 0).

Examples:
  iptxt lookup 194.25.0.1 2001:db8::1
  tail -f /var/log/nginx/access.log | iptxt lookup --one --field 1 -)";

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
    app.add_option("--field", options->field,
           "take the address from the Nth whitespace-separated field of each line of -")
        ->type_name("N")
        ->check(CLI::Range(1u, std::numeric_limits<unsigned>::max()));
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
