#pragma once

#include <string>
#include <utility>
#include <variant>

// Why something could not be done, in words ready to show a user: what is the path or the item
// ("ip.txt", "--config"), reason what went wrong with it ("is a directory"). The layer that
// talks to the user adds its own name and chooses the exit status.
struct Failure
{
    std::string what;
    std::string reason;
    // The errno whose text reason is, where the operating system refused; 0 where the program
    // gives its own reason, such as a file it will not read, so that a message can tell the two.
    int systemError = 0;

    bool operator==(const Failure &) const = default;
};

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
