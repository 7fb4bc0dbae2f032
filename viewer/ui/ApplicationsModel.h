#pragma once

#include <QCompleter>
#include <QFuture>
#include <QSet>
#include <QStandardItemModel>
#include <QString>

// The applications installed on the machine, found in the background: one row
// per application (display: its name; user role: its path in native
// separators; decoration: its icon; tool tip: the path). The scan runs on the
// global pool from construction on and hands each item to the model's thread
// through a queued signal. The first application of a name wins.
class ApplicationsModel : public QStandardItemModel
{
    Q_OBJECT
public:
    explicit ApplicationsModel(QObject* parent);
    // Waits until the scan has finished.
    ~ApplicationsModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Scans one folder and its sub-folders (symbolic links are not followed
    // into); pool thread, touches nothing but `seen` and the signal.
    void processFolder(const QString& folder, QSet<QString>& seen);

    bool isScanFinished() const { return m_future.isFinished(); }
    void waitForScan() { m_future.waitForFinished(); }

signals:
    // A new application; the receiver owns the item.
    void newItem(QStandardItem* item);

private:
    void scan(const QStringList& folders);
    void found(const QString& name, const QString& path, QSet<QString>& seen);

    QFuture<void> m_future;
};

// Completes application names from an ApplicationsModel; a chosen completion
// puts the application's path, not its name, into the line edit.
class Completer : public QCompleter
{
    Q_OBJECT
public:
    explicit Completer(QObject* parent);
    QString pathFromIndex(const QModelIndex& index) const override;
};
