#include "tool_tips.h"

#include "country_catalogue.h"
#include "country_counts.h"
#include "display_text.h"
#include "table_diff.h"
#include "table_rows.h"
#include "terminal_text.h"

#include <QEvent>
#include <QWidget>

#include <map>

using namespace Qt::StringLiterals;

namespace {

class ToolTipMaker final : public QObject
{
public:
    // The widget is also the parent, so it deletes the filter and, with it, a maker that never
    // ran.
    ToolTipMaker(QWidget *widget, std::function<QString()> maker)
        : QObject(widget)
        , m_maker(std::move(maker))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sees the event before the widget does, so the text set here is already in
        // place when the widget handles this same event. Clearing the maker keeps later events
        // from counting again and frees what it captured.
        if (event->type() == QEvent::ToolTip && m_maker) {
            static_cast<QWidget *>(watched)->setToolTip(m_maker());
            m_maker = nullptr;
        }
        // Returning true would swallow the event, and the widget would show no tooltip.
        return false;
    }

private:
    std::function<QString()> m_maker;
};

// Characters, with room to spare on a screen 1280 pixels wide; a real range line is under 100.
constexpr qsizetype longestUnwrappedToolTip = 160;

QString grouped(Uint128 count)
{
    return QString::fromStdString(groupedDigits(count));
}

// "1 range", "2 ranges"
QString counted(Uint128 count, const QString &one, const QString &many)
{
    // Zero takes the plural: "0 ranges".
    return grouped(count) + u' ' + (count == 1 ? one : many);
}

} // namespace

void setToolTipMaker(QWidget *widget, std::function<QString()> maker)
{
    // Whatever the maker captures by reference must outlive the wait for the first tooltip.
    new ToolTipMaker(widget, std::move(maker));
}

QString countryToolTip(const RangeTable &table, const CountryEntry &entry, const QString &tableName)
{
    const QString country = u"%1 (%2)"_s.arg(fromView(entry.caption), fromView(entry.code));
    const CountryCounts counts = countryCounts(table, entry.caption);
    if (counts.rows == 0)
        return country + u": no ranges in "_s + tableName;
    return country + u": "_s + counted(counts.rows, u"range"_s, u"ranges"_s) + u" \u00B7 "_s
        + counted(counts.ipv4, u"IPv4 address"_s, u"IPv4 addresses"_s) + u" \u00B7 "_s
        + counted(counts.ipv6_64, u"IPv6 /64 network"_s, u"IPv6 /64 networks"_s);
}

QString changeToolTip(const CountryChange &change, const QString &since)
{
    // One arg call with all three values fills them in a single pass, so a "%1" inside since stays
    // as it is.
    QString text = u"+%1 / \u2212%2 IPv4 addresses since %3"_s.arg(
        grouped(change.ipv4Gained), grouped(change.ipv4Lost), since);
    // A change on one side shows both: 2 gained and none lost gives "+2 / −0".
    if (change.ipv6Gained64 != 0 || change.ipv6Lost64 != 0)
        text += u" \u00B7 +%1 / \u2212%2 IPv6 /64 networks"_s.arg(
            grouped(change.ipv6Gained64), grouped(change.ipv6Lost64));
    return text;
}

QString skippedLinesToolTip(
    std::span<const MalformedLine> skipped, const QString &tableName, const QString &checkCommand)
{
    if (skipped.empty())
        return tableName
            + u": no range line was skipped.\nRun %1 for every problem of the file."_s.arg(
                checkCommand);
    std::map<SkipReason, std::size_t> byReason;
    for (const MalformedLine &line : skipped)
        ++byReason[line.reason];
    QString text = u"%1: %2 skipped, each a range line that lacks a separator:"_s.arg(
        tableName, counted(skipped.size(), u"line"_s, u"lines"_s));
    for (const auto &[reason, count] : byReason)
        text += u"\n%1 with %2"_s.arg(grouped(count), fromView(describe(reason)));
    return text + u"\nRun %1 for the full list."_s.arg(checkCommand);
}

QString rowToolTip(const RangeTable &table, std::size_t row, const QString &tableName)
{
    // Marked up, or a line holding something like a tag would be taken for rich text. A tooltip
    // squeezes wrappable text into a narrow box, so a line that fits a screen is kept whole.
    const QString text = u"%1:%2: "_s.arg(tableName).arg(lineNumber(table, row))
        + withVisibleDirectionControls(displayText(wholeLine(table, row)));
    // Measured before escaping, so "<" counts as one character, not as the four of its entity. At
    // 160 the line stays whole; at 161 it may wrap, its spaces still kept.
    const QString whiteSpace = text.size() <= longestUnwrappedToolTip ? u"pre"_s : u"pre-wrap"_s;
    return u"<p style='white-space:%1'>"_s.arg(whiteSpace) + text.toHtmlEscaped() + u"</p>"_s;
}
