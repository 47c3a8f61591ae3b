#include "findings_list.h"

#include "display_text.h"
#include "unlisted_check.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

#include <algorithm>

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
    if (!checkIndex(index, CheckIndexOption::IndexIsValid) || role != Qt::DisplayRole)
        return {};
    return displayText(m_names[static_cast<std::size_t>(index.row())]);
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
