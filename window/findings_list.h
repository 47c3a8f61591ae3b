#pragma once

#include "range_table.h"

#include <QAbstractListModel>
#include <QListView>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The names the unlisted-country check found in a table, in the order found. It keeps views of
// the table's bytes and decodes only the rows the view asks for, so half a million names cost a
// few megabytes and no time until they are looked at. It shares the table, so the bytes live as
// long as the model, whoever lets go of the table first.
class FindingsModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FindingsModel)

public:
    explicit FindingsModel(std::shared_ptr<const RangeTable> table, QObject *parent = nullptr);

    // Runs the check on the table and appends what it finds.
    void appendUnlistedNames();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    std::optional<std::size_t> rowOf(std::string_view name) const;

    const std::shared_ptr<const RangeTable> m_table;
    std::vector<std::string_view> m_names;
};

// A list whose Ctrl+C copies every selected item, one per line, in list order.
class FindingsList final : public QListView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FindingsList)

public:
    explicit FindingsList(QWidget *parent = nullptr);

    QString selectedText() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
};
