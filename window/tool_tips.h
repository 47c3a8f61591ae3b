#pragma once

#include "address_file.h"
#include "range_table.h"

#include <QString>

#include <functional>
#include <span>

class QWidget;
struct CountryChange;
struct CountryEntry;

// Gives the widget the tooltip that maker makes, made the first time the tooltip is asked for
// and kept: what it counts is not counted before anyone looks.
void setToolTipMaker(QWidget *widget, std::function<QString()> maker);

// "Germany (DE): 52,108 ranges · 123,456,789 IPv4 addresses · 1,234,567 IPv6 /64 networks"
// tableName: the table as the window names it, "ip.txt" for the one beside the program.
QString countryToolTip(
    const RangeTable &table, const CountryEntry &entry, const QString &tableName);

// "+1,024 / −256 IPv4 addresses since old.txt", then " · +2 / −0 IPv6 /64 networks" when
// IPv6 changed too.
QString changeToolTip(const CountryChange &change, const QString &since);

// How many lines the loader skipped, by reason, and where to see them all.
// checkCommand: the iptxt command that checks the table, "iptxt check" for the default one.
QString skippedLinesToolTip(
    std::span<const MalformedLine> skipped, const QString &tableName, const QString &checkCommand);

// "ip.txt:17: 192.0.2.0 - 192.0.2.255 #A - Peru", the row's line number and whole line, marked
// up so that a tooltip shows it as it stands, with its direction controls shown as "<U+202E>".
QString rowToolTip(const RangeTable &table, std::size_t row, const QString &tableName);
