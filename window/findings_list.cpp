#include "findings_list.h"

#include "country_query.h"
#include "display_text.h"
#include "tool_tips.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

// Shows each name so that what makes it differ from a caption can be seen: its characters in
// the order they stand, and the spaces at its ends; the list's data stays the name as it is.
class VisibleDirectionControls final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QString displayText(const QVariant &value, const QLocale &locale) const override
    {
        return withVisibleDirectionControls(
            shownName(QStyledItemDelegate::displayText(value, locale)));
    }
};

} // namespace

FindingsModel::FindingsModel(std::shared_ptr<const RangeTable> table, QObject *parent)
    : QAbstractListModel(parent)
    , m_table(std::move(table))
{ }

// Each call adds its rows after those already listed and doesn't look for duplicates.
void FindingsModel::appendUnlistedNames()
{
    const std::vector<std::size_t> rows = unlistedCountryRows(*m_table);
    if (rows.empty())
        return;
    const int first = rowCount();
    // The last row is inclusive, hence the -1: three finds after five rows announce 5 to 7. An
    // empty find has no such range, so it returns before this.
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_rows.insert(m_rows.end(), rows.begin(), rows.end());
    endInsertRows();
}

int FindingsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant FindingsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const std::size_t row = m_rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole)
        return displayText(m_table->location1(row));
    if (role == Qt::ToolTipRole)
        return rowToolTip(*m_table, row, m_tableName);
    return {};
}

FindingsList::FindingsList(QWidget *parent)
    : QListView(parent)
{
    // Lets the view measure one item for all, so a long list needn't be decoded to be laid out.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new VisibleDirectionControls(this));
}

QString FindingsList::selectedText() const
{
    // Selection ranges rather than a list of indexes: selecting all of a long list stays cheap.
    QItemSelection ranges = selectionModel()->selection();
    // Ranges come in the order they were selected, so they are sorted by top row to copy in list
    // order.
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
