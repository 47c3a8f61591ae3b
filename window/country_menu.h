#pragma once

#include "range_table.h"

#include <QMenu>

#include <memory>
#include <optional>

class PassingNote;
struct CountryEntry;

// A country button's menu: the country's ranges, or its addresses for a firewall, to the
// clipboard. It changes nothing in the window.
class CountryMenu final : public QMenu
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CountryMenu)

public:
    CountryMenu(std::shared_ptr<const RangeTable> table, QWidget *parent);

    // Opens the menu for the country at globalPosition, beside the button it belongs to.
    void popupFor(const CountryEntry &entry, const QPoint &globalPosition);

    // How its notes name the table: "ip.txt" unless told otherwise.
    void setTableName(const QString &name) { m_tableName = name; }

    // What each item puts on the clipboard for the country.
    QString rangesText(const CountryEntry &entry) const;
    // Nothing when no row has the country, as iptxt export refuses it.
    std::optional<QString> exportText(const CountryEntry &entry, int format) const;

private:
    void addCopyItem(const QString &text, const QString &name, int format);
    void copy(int format);
    // "Copied 50,212 CIDR blocks": what a copy in the format put on the clipboard.
    QString copiedNote(int format, const QString &copied) const;
    // Shows a note near the pointer when the pointer chose the item, otherwise where the menu
    // opened; it takes no focus and goes away by itself.
    void showNote(const QString &text) const;

    const std::shared_ptr<const RangeTable> m_table;
    const CountryEntry *m_entry = nullptr;
    QPoint m_openedAt;
    PassingNote *m_note = nullptr;
    QString m_tableName = QStringLiteral("ip.txt");
};
