#pragma once

#include <QDialog>
#include <QIcon>
#include <QJsonArray>
#include <QStyledItemDelegate>

class QAction;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QivDatabase;

// The collection explorer: one entry per scan (thumbnail with badges, or a
// line of text), sorting, search, and a context menu to delete, compress,
// rename, export and inspect scans. Accepting chooses one finished scan.
// Changes go through the database; main thread only.
class QivDbExplorer : public QDialog
{
    Q_OBJECT
public:
    // Item data roles of the list entries.
    enum Role {
        PathRole = 256,
        LongNameRole,
        IdRole,
        SerialRole,
        CreatedRole,
        ClosedRole,
        NameRole,
        P3dUrlRole,
        DistanceRole,
        SpeedRole,
        SidesRole,
        SketchfabUrlRole,
        ValidRole
    };

    QivDbExplorer(QivDatabase* database, const QJsonArray& scans, int openId);

    // The choice after exec() returned Accepted.
    QString chosenPath() const { return m_path; }
    QString chosenLongName() const { return m_longName; }
    int chosenId() const { return m_id; }

    QListWidget* list() const { return m_list; }
    QLineEdit* searchEdit() const { return m_search; }
    QAction* clearSearchAction() const { return m_clearAction; }
    // The menu entries the context menu would show for the current selection.
    QList<QAction*> contextActions() const;

    QIcon makeIconForItem(bool valid, int speed, const QString& sketchfabUrl, const QString& p3dUrl,
                          const QString& thumbnail) const;
    void sort();
    void updateItemText(bool iconView);
    void updateItemIcon(QListWidgetItem* item);
    bool canCompressScans(int id);
    bool canAddMoreScans(int id);
    void send2Support();

public slots:
    void itemDoubleClicked(QListWidgetItem* item);
    void doaccept();
    void deleteScan();
    void infoScan();
    void compressScan();
    void renameScan();
    void exportScan();
    void reprocessScan();
    void continueScan();
    void filterChanged(const QString& text);
    void sortByName();
    void sortByDate();
    void sortAscending();
    void sortDecending();
    void viewLarge();
    void viewNormal();
    void viewSmall();
    void viewList();
    void ShowContextMenu(const QPoint& pos);
    void searchChanged(const QString& text);
    void clearSearch();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QAction* makeAction(const QString& text, bool checkable, void (QivDbExplorer::*slot)());
    void setView(QAction* ticked, bool iconView, const QSize& iconSize, int spacing);
    QList<int> selectedIds() const;

    QivDatabase* m_database;
    int m_openId;
    QString m_path;
    QString m_longName;
    int m_id;
    QListWidget* m_list = nullptr;
    QLineEdit* m_search = nullptr;
    QAction* m_clearAction = nullptr;
    int m_sortKey = 1;
    Qt::SortOrder m_sortOrder = Qt::DescendingOrder;

    QAction* m_delete;
    QAction* m_compress;
    QAction* m_rename;
    QAction* m_export;
    QAction* m_addScan;
    QAction* m_properties;
    QAction* m_byName;
    QAction* m_byDate;
    QAction* m_ascending;
    QAction* m_descending;
    QAction* m_large;
    QAction* m_normal;
    QAction* m_small;
    QAction* m_listView;

    QString m_msgSingle;
    QString m_msgNotProcessed;
    QString m_msgRenameFailed;
    QString m_msgDeleteOne;
    QString m_msgDeleteMany;
    QString m_msgInUse;
    QString m_msgCompressOne;
    QString m_msgCompressMany;
    QString m_msgCompressed;
    QString m_msgNoneSelected;
    QString m_msgBadTicket;
    QString m_msgEmptyTicket;
    QString m_msgTicketHint;
};

// Places an in-place line editor under an icon-mode list entry.
class SignalItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
};
