#pragma once

#include "range_table.h"

#include <QAbstractListModel>
#include <QListView>

#include <memory>
#include <vector>

// The names the unlisted-country check found in a table, in the order found. It keeps the rows'
// numbers and decodes only the names the view asks for, so half a million names cost a few
// megabytes and no time until they are looked at. It shares the table, so the bytes live as long
// as the model, whoever lets go of the table first. Its data is each name as the file holds it.
class FindingsModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FindingsModel)

public:
    explicit FindingsModel(std::shared_ptr<const RangeTable> table, QObject *parent = nullptr);

    // Runs the check on the table and appends what it finds.
    void appendUnlistedNames();
    // How the items' tooltips name the table: "ip.txt" unless told otherwise.
    void setTableName(const QString &name) { m_tableName = name; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    const std::shared_ptr<const RangeTable> m_table;
    std::vector<std::size_t> m_rows;
    QString m_tableName = QStringLiteral("ip.txt");
};

// A list whose Ctrl+C copies every selected item, one per line, in list order. It shows the
// characters that set the direction of text as "<U+202E>", so that no name shows its characters
// in another order than they stand; what it copies is the names as they are.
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
