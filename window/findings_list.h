#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <span>
#include <string_view>
#include <vector>

// The names the unlisted-country check found, in the order found. It keeps views of the file's
// bytes and decodes only the rows the view asks for, so half a million names cost a few
// megabytes and no time until they are looked at.
class FindingsModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FindingsModel)

public:
    explicit FindingsModel(QObject *parent = nullptr);

    // The views must outlive the model.
    void append(std::span<const std::string_view> names);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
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
