#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// Where something went wrong, in the user's own terms: the table or file by the name the user
// gave it ("ip.txt", "standard input", "--config"), the line of it from 1 (0 for none), and the
// field or word at fault as the input has it. Names and words are kept as their bytes; the one
// rendering, failureMessage, makes them safe for a terminal.
struct Place
{
    std::string name {};
    std::size_t line = 0;
    std::string word {};

    bool empty() const { return name.empty() && line == 0 && word.empty(); }
    bool operator==(const Place &) const = default;
};

// Why something could not be done: reason, in words ready to show a user, what went wrong ("is
// a directory"); place, where. The layer that talks to the user renders it with failureMessage
// and chooses the exit status. Build one with designated initializers:
// Failure { .reason = "is a directory", .place = { .name = path } }.
struct Failure
{
    std::string reason {};
    // The errno whose text reason is, where the operating system refused; 0 where the program
    // gives its own reason, such as a file it will not read, so that a message can tell the two.
    int systemError = 0;
    Place place {};

    bool operator==(const Failure &) const = default;
};

// The one rendering of a failure: "PROGRAM: NAME:LINE: "WORD" REASON", each part of the place
// only where the failure has it ("iptxt: ip.txt:17: \"FR\" is no country name"), the name
// and word made safe for a terminal and the word cut after 80 bytes. program is the prefix
// ("iptxt", "iptxt sync"); no line end is added.
std::string failureMessage(std::string_view program, const Failure &failure);

// The failure with its place named name where it names none, for a caller that knows what the
// work it asked for read.
Failure named(Failure failure, std::string name);

// The one way the project returns a result that may fail: a value, or the Failure that kept it
// from being made.
template<typename T> class [[nodiscard]] Result
{
public:
    Result(T value)
        : m_state(std::move(value))
    { }
    Result(Failure failure)
        : m_state(std::move(failure))
    { }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    const T &value() const & { return std::get<0>(m_state); }
    T &value() & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    const T &operator*() const & { return value(); }
    T &operator*() & { return value(); }
    const T *operator->() const { return &value(); }
    T *operator->() { return &value(); }

    // Only when !ok().
    const Failure &failure() const { return std::get<1>(m_state); }

private:
    std::variant<T, Failure> m_state;
};

// The value of work that gives nothing back but may fail.
struct Done
{
};
using Status = Result<Done>;
