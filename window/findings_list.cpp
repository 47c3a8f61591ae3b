#include "findings_list.h"

#include "display_text.h"
#include "tool_tips.h"
#include "unlisted_check.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

#include <algorithm>
#include <functional>
#include <ranges>

FindingsModel::FindingsModel(std::shared_ptr<const RangeTable> table, QObject *parent)
    : QAbstractListModel(parent)
    , m_table(std::move(table))
{ }

void FindingsModel::appendUnlistedNames()
{
    const std::vector<std::string_view> names = unlistedCountryNames(*m_table);
    if (names.empty())
        return;
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(names.size()) - 1);
    m_names.insert(m_names.end(), names.begin(), names.end());
    endInsertRows();
}

int FindingsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_names.size());
}

QVariant FindingsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const std::string_view name = m_names[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole)
        return displayText(name);
    if (role == Qt::ToolTipRole) {
        if (const std::optional<std::size_t> row = rowOf(name))
            return rowToolTip(*m_table, *row);
    }
    return {};
}

std::optional<std::size_t> FindingsModel::rowOf(std::string_view name) const
{
    // The rows' fields lie in file order in the table's bytes, so the row whose country name
    // this view is can be found by where it points.
    const auto rows = std::views::iota(std::size_t(0), m_table->rowCount());
    const auto row = std::ranges::partition_point(rows, [&](std::size_t r) {
        return std::less<const char *>()(m_table->location1(r).data(), name.data());
    });
    if (row == rows.end() || m_table->location1(*row).data() != name.data())
        return std::nullopt;
    return *row;
}

FindingsList::FindingsList(QWidget *parent)
    : QListView(parent)
{
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

QString FindingsList::selectedText() const
{
    // Selection ranges rather than a list of indexes: selecting all of a long list stays cheap.
    QItemSelection ranges = selectionModel()->selection();
    std::sort(ranges.begin(), ranges.end(),
        [](const QItemSelectionRange &a, const QItemSelectionRange &b) {
            return a.top() < b.top();
        });
    QStringList lines;
    for (const QItemSelectionRange &range : ranges) {
        for (int row = range.top(); row <= range.bottom(); ++row)
            lines << model()->index(row, 0).data().toString();
    }
    return lines.join(u'\n');
}

void FindingsList::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(selectedText());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}
