#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

// One line on a terminal that says how far a long import is. It stays silent during the first
// second, so a quick import prints nothing, and when it is not enabled (stderr is no terminal).
class Progress final
{
public:
    using Clock = std::chrono::steady_clock;

    Progress(std::ostream &out, bool enabled, std::function<Clock::time_point()> now = Clock::now);

    // total 0: the total is not known and no percentage is shown.
    void update(
        std::string_view what, std::uint64_t done, std::uint64_t total, std::string_view unit);
    // Clears the line, if one was shown.
    void finish();

private:
    std::ostream &m_out;
    bool m_enabled;
    std::function<Clock::time_point()> m_now;
    Clock::time_point m_start;
    Clock::time_point m_lastShown;
    bool m_shown = false;
};
