/*
 * Copies one country's addresses to the clipboard in the format of the chosen item. popupFor
 * remembers the country and the opening position; the item's action later calls copy with its
 * format, which takes the text from rangesText or exportText, then shows a note made by
 * copiedNote. The table is shared and constant, so the menu reads it without changing it.
 */
#include "country_menu.h"

#include "country_catalogue.h"
#include "country_query.h"
#include "display_text.h"
#include "export.h"
#include "passing_note.h"
#include "terminal_text.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace {

// The items' formats: the results text, or one of the exports.
constexpr int rangesFormat = -1;

// "1 range", "50,212 ranges"
QString counted(std::size_t count, const QString &one, const QString &many)
{
    return QString::fromStdString(groupedDigits(count)) + u' ' + (count == 1 ? one : many);
}

} // namespace

CountryMenu::CountryMenu(std::shared_ptr<const RangeTable> table, QWidget *parent)
    : QMenu(parent)
    , m_table(std::move(table))
    , m_note(new PassingNote(parent))
{
    setObjectName(u"countryMenu"_s);
    addCopyItem(u"Copy &ranges"_s, u"copyRanges"_s, rangesFormat);
    addCopyItem(u"Copy as &CIDR list"_s, u"copyCidr"_s, static_cast<int>(ExportFormat::List));
    addCopyItem(
        u"Copy as &nftables set"_s, u"copyNftables"_s, static_cast<int>(ExportFormat::Nftables));
    addCopyItem(u"Copy as &ipset"_s, u"copyIpset"_s, static_cast<int>(ExportFormat::Ipset));
}

void CountryMenu::addCopyItem(const QString &text, const QString &name, int format)
{
    QAction *action = addAction(text);
    action->setObjectName(name);
    // Each action carries its own format, so one copy method serves all the items.
    connect(action, &QAction::triggered, this, [this, format] { copy(format); });
}

void CountryMenu::popupFor(const CountryEntry &entry, const QPoint &globalPosition)
{
    // Only the address is kept, and popup returns before an item is chosen, so the entry must
    // outlive the menu's use of it.
    m_entry = &entry;
    m_openedAt = globalPosition;
    setTitle(fromView(entry.caption));
    popup(globalPosition);
}

QString CountryMenu::rangesText(const CountryEntry &entry) const
{
    return displayText(countryRangesText(*m_table, entry.caption));
}

std::optional<QString> CountryMenu::exportText(const CountryEntry &entry, int format) const
{
    ExportOptions options;
    options.countries = { std::string(entry.caption) };
    // The format must be an ExportFormat value here; copy sends rangesFormat, which is not one, to
    // rangesText instead.
    options.format = static_cast<ExportFormat>(format);
    const ExportResult result = exportCountries(*m_table, options);
    if (!result.unmatched.empty())
        return std::nullopt;
    return displayText(result.text);
}

void CountryMenu::copy(int format)
{
    if (!m_entry)
        return;
    // The ranges branch always yields a value, so the refusal below concerns the exports alone.
    const std::optional<QString> text
        = format == rangesFormat ? rangesText(*m_entry) : exportText(*m_entry, format);
    if (!text) {
        // As iptxt export refuses it: there is nothing to load into a firewall.
        showNote(u"No row of %1 has the country or label %2; nothing copied."_s.arg(
            m_tableName, fromView(m_entry->caption)));
        return;
    }
    QGuiApplication::clipboard()->setText(*text);
    showNote(copiedNote(format, *text));
}

QString CountryMenu::copiedNote(int format, const QString &copied) const
{
    // The ranges text has a line per row, the CIDR list a line per block; the firewall formats
    // hold the blocks of the CIDR list.
    const auto lines
        = [](const QString &text) { return static_cast<std::size_t>(text.count(u'\n')); };
    if (format == rangesFormat)
        return u"Copied "_s + counted(lines(copied), u"range"_s, u"ranges"_s);
    const auto list = static_cast<int>(ExportFormat::List);
    // The firewall formats have lines that are not blocks, so the country is exported again as a
    // list and that is counted. A list of 3 lines gives "Copied an nftables set of 3 CIDR blocks".
    const std::optional<QString> blocks = format == list ? copied : exportText(*m_entry, list);
    const QString what = counted(blocks ? lines(*blocks) : 0, u"CIDR block"_s, u"CIDR blocks"_s);
    switch (static_cast<ExportFormat>(format)) {
    case ExportFormat::Nftables:
        return u"Copied an nftables set of "_s + what;
    case ExportFormat::Ipset:
        return u"Copied an ipset of "_s + what;
    case ExportFormat::List:
        break;
    }
    return u"Copied "_s + what;
}

void CountryMenu::showNote(const QString &text) const
{
    const QPoint pointer = QCursor::pos();
    // After a choice by keyboard the pointer may be anywhere on the screen; it counts only while
    // it lies over the menu.
    const QPoint at = geometry().contains(pointer) ? pointer : m_openedAt;
    m_note->showAt(at, text);
}
