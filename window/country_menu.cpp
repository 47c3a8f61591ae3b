#include "country_menu.h"

#include "country_catalogue.h"
#include "country_query.h"
#include "display_text.h"
#include "export.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QToolTip>

using namespace Qt::StringLiterals;

namespace {

// The items' formats: the results text, or one of the exports.
constexpr int rangesFormat = -1;

} // namespace

CountryMenu::CountryMenu(std::shared_ptr<const RangeTable> table, QWidget *parent)
    : QMenu(parent)
    , m_table(std::move(table))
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
    connect(action, &QAction::triggered, this, [this, format] { copy(format); });
}

void CountryMenu::popupFor(const CountryEntry &entry, const QPoint &globalPosition)
{
    m_entry = &entry;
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
    const std::optional<QString> text
        = format == rangesFormat ? rangesText(*m_entry) : exportText(*m_entry, format);
    if (!text) {
        // As iptxt export refuses it: there is nothing to load into a firewall.
        QToolTip::showText(pos(),
            u"No row of ip.txt has the country or label %1; nothing copied."_s.arg(
                fromView(m_entry->caption)));
        return;
    }
    QGuiApplication::clipboard()->setText(*text);
}
