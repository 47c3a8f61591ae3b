/*
 * Rewrites one status line in place: callers may call update() as often as they like, since the
 * clock decides whether anything is written.
 */
#include "progress.h"

#include "terminal_text.h"

#include <ostream>

Progress::Progress(std::ostream &out, bool enabled, std::function<Clock::time_point()> now)
    : m_out(out)
    , m_enabled(enabled)
    , m_now(std::move(now))
    , m_start(m_now())
{ }

void Progress::update(
    std::string_view what, std::uint64_t done, std::uint64_t total, std::string_view unit)
{
    if (!m_enabled)
        return;
    const Clock::time_point now = m_now();
    using std::chrono::milliseconds;
    // After the first second, lines come at least 200 ms apart.
    if (now - m_start < std::chrono::seconds(1)
        || (m_shown && now - m_lastShown < milliseconds(200)))
        return;
    // The file name without its directories, so that the line fits the terminal and \r can
    // rewrite it.
    const std::size_t slash = what.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? what : what.substr(slash + 1);
    m_out << "\r\x1b[Kiptxt: " << terminalText(name) << ": " << groupedDigits(done);
    if (total > 0)
        m_out << " of " << groupedDigits(total) << ' ' << unit << " ("
              << (done >= total ? 100 : done * 100 / total) << " %)";
    else
        m_out << ' ' << unit;
    m_out.flush();
    m_shown = true;
    m_lastShown = now;
}

void Progress::finish()
{
    if (m_shown)
        m_out << "\r\x1b[K" << std::flush;
    // Makes a second call do nothing.
    m_shown = false;
}
