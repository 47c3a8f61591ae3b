#pragma once

#include <string>
#include <utility>
#include <variant>

struct Failure
{
    std::string what;
    std::string reason;
};

struct Done
{
};

template<typename T> class Result
{
public:
    Result(T value)
        : m_value(std::move(value))
    { }
    Result(Failure failure)
        : m_value(std::move(failure))
    { }
    bool ok() const { return m_value.index() == 0; }
    T &value() { return std::get<0>(m_value); }
    const T &value() const { return std::get<0>(m_value); }
    const Failure &failure() const { return std::get<1>(m_value); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

private:
    std::variant<T, Failure> m_value;
};

using Status = Result<Done>;
