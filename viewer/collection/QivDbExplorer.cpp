/*
 * Shows the scan collection in a dialog as searchable, sortable icons or as a list, from which
 * scans can be opened, deleted, compressed, renamed, exported or sent to support. The constructor
 * copies the fields of each JSON record into data roles of a list item; the actions later take the
 * selected items, read the id and state back from those roles and hand the id to the database. The
 * visible text is only a copy of another role, rewritten by sorting and by view changes. Opening a
 * scan stores its path, long name and id in members and then accepts the dialog. The item delegate
 * at the end repositions an in-place editor under its icon.
 */
#include "collection/QivDbExplorer.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>

#include "collection/QivDatabase.h"
#include "collection/QivInputDialog.h"
#include "core/CommonConfig.h"
#include "core/UserInfo.h"
#include "share/SharedLink.h"

namespace {

// The data folder of a finished scan whose folder name is safe; empty otherwise.
QString finishedScanFolder(QivDatabase* database, int id)
{
    QJsonObject info;
    // Without a database or a record there is no folder. Callers read the empty string as "not
    // available" and need no error path of their own.
    if (!database || !database->getInfo(id, info))
        return QString();
    const QString folder = info.value(QStringLiteral("folder")).toString();
    // A record without "closed" reads as 0 and counts as unfinished. The folder name is checked
    // before it is joined to the collection folder, so a name that fails the check never becomes
    // part of a path.
    if (info.value(QStringLiteral("closed")).toInt() != 1 || !QivDatabase::isSafeFolderName(folder))
        return QString();
    return QivDatabase::collectionFolder() + folder;
}

const QString kTurbo = QStringLiteral(":/QivDatabase/icons/turbo.png");
const QString kP3d = QStringLiteral(":/QivDatabase/icons/p3d.png");
const QString kSketchfab = QStringLiteral(":/QivDatabase/icons/sketchfab.png");

// Only web addresses become links; anything else is shown as text.
QString linkLine(const QString& label, const QString& url)
{
    // Both strings go in through one arg() call, which replaces the markers in a single pass. With
    // chained calls, a sequence such as "%20" in the address would be taken for a further marker.
    return QStringLiteral("<br>%1: %2").arg(label.toHtmlEscaped(), SharedLink::html(url, url));
}

} // namespace

// The messages come first, then the list and the actions, then the items, the buttons and the
// search bar. The closing sort() and viewNormal() use the actions and the items, so they have to
// stay last. The id starts as that of the open scan and changes once another item is activated.
QivDbExplorer::QivDbExplorer(QivDatabase* database, const QJsonArray& scans, int openId)
    : QDialog(nullptr)
    , m_database(database)
    , m_openId(openId)
    , m_id(openId)
{
    m_msgSingle = tr("You need to select a single scan for this function");
    m_msgNotProcessed = tr("This scan is not proper processed yet and cannot be opened");
    m_msgRenameFailed = tr("Could not rename scan, try again later");
    m_msgDeleteOne = tr("By clicking 'YES', this will permanently delete the scan from your collection.\nAre you sure "
                        "you would like to proceed?");
    m_msgDeleteMany = tr("By clicking 'YES', this will permanently delete all %1 scans from your collection.\nAre you "
                         "sure you would like to proceed?");
    m_msgInUse = tr("Model is in use. Please reset the scene and try it again.") + QStringLiteral(" [Warn. 0x1600:01] ");
    m_msgCompressOne = tr("This will permanently compress your scan\n\nThis will save disk space and while you can "
                          "still view the scans, you cannot process it at a later stage\n\ndo you want to proceed?");
    m_msgCompressMany = tr("This will permanently compress all %1 scans\n\nThis will save much disk space and while "
                           "you can still view the scans, you cannot process them at a later stage\n\ndo you want to "
                           "proceed?");
    m_msgCompressed = tr("Compression is finished");
    m_msgNoneSelected = tr("None of the scans was selected.\n\n Should we send just scanner start-up\n information to "
                           "the support service?");
    m_msgBadTicket = tr("'%1' is not a valid ticket number.\n");
    m_msgEmptyTicket = tr("The ticket number is empty.\n");
    m_msgTicketHint = tr("Tickets are given to you by support.\nPlease enter your ticket number.");

    setWindowTitle(tr("This is your collection"));
    setWindowFlags(windowFlags() | Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);

    m_list = new QListWidget(this);
    // Several scans can be selected at once, so each slot has to check for itself whether it gets
    // none, one or many.
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Icon mode lets items be dragged about by default; static movement keeps them in the sorted
    // grid.
    m_list->setMovement(QListView::Static);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setUniformItemSizes(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, &QivDbExplorer::ShowContextMenu);
    m_list->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    m_list->setStyleSheet(QStringLiteral("QListWidget::item { margin-right: 18px; }"));

    // The first six actions run a command, while the other eight carry a tick showing the current
    // sort or view. Both kinds belong to the dialog and are put into a fresh menu at each right
    // click.
    m_delete = makeAction(tr("Delete"), false, &QivDbExplorer::deleteScan);
    m_compress = makeAction(tr("&Compress"), false, &QivDbExplorer::compressScan);
    m_rename = makeAction(tr("&Rename"), false, &QivDbExplorer::renameScan);
    m_export = makeAction(tr("&Export"), false, &QivDbExplorer::exportScan);
    m_addScan = makeAction(tr("Add scan"), false, &QivDbExplorer::continueScan);
    m_properties = makeAction(tr("Properties"), false, &QivDbExplorer::infoScan);
    m_byName = makeAction(tr("Name"), true, &QivDbExplorer::sortByName);
    m_byDate = makeAction(tr("Date scanned"), true, &QivDbExplorer::sortByDate);
    m_ascending = makeAction(tr("Ascending"), true, &QivDbExplorer::sortAscending);
    m_descending = makeAction(tr("Descending"), true, &QivDbExplorer::sortDecending);
    m_large = makeAction(tr("Large icons"), true, &QivDbExplorer::viewLarge);
    m_normal = makeAction(tr("Normal icons"), true, &QivDbExplorer::viewNormal);
    m_small = makeAction(tr("Small icons"), true, &QivDbExplorer::viewSmall);
    m_listView = makeAction(tr("List"), true, &QivDbExplorer::viewList);

    // Missing JSON keys give an empty string, 0 or false, so an incomplete record still gets an
    // item. It then counts as not valid and cannot be opened.
    for (const QJsonValue& value : scans) {
        const QJsonObject o = value.toObject();
        auto* item = new QListWidgetItem;
        const QString serial = o.value(QStringLiteral("serialnumber")).toString();
        const bool valid = o.value(QStringLiteral("valid")).toBool();
        const int speed = o.value(QStringLiteral("speed")).toInt();
        const QString p3d = o.value(QStringLiteral("p3durl")).toString();
        const QString sketchfab = o.value(QStringLiteral("sketchfaburl")).toString();
        item->setData(Qt::DisplayRole, o.value(QStringLiteral("name")).toString());
        item->setData(PathRole, o.value(QStringLiteral("path")).toString());
        item->setData(LongNameRole, o.value(QStringLiteral("longname")).toString());
        item->setData(IdRole, o.value(QStringLiteral("id")).toInt());
        // The serial number "file" is a marker and not a real number, so the user sees a
        // translated "unknown" instead.
        item->setData(SerialRole, serial == QStringLiteral("file") ? tr("unknown") : serial);
        item->setData(CreatedRole, o.value(QStringLiteral("created")).toString());
        item->setData(ClosedRole, o.value(QStringLiteral("closed")).toInt());
        // The name is kept in its own role as well as in the display role, because sorting and the
        // list view overwrite the displayed text and need a copy to restore it from.
        item->setData(NameRole, o.value(QStringLiteral("name")).toString());
        item->setData(P3dUrlRole, p3d);
        item->setData(DistanceRole, float(o.value(QStringLiteral("distance")).toDouble()));
        item->setData(SpeedRole, speed);
        item->setData(SidesRole, o.value(QStringLiteral("sides")).toInt());
        item->setData(SketchfabUrlRole, sketchfab);
        item->setData(ValidRole, valid);
        item->setIcon(makeIconForItem(valid, speed, sketchfab, p3d, o.value(QStringLiteral("thumbnail")).toString()));
        m_list->addItem(item);
        // Selection belongs to the list, so this has to follow addItem(); on an item without a
        // list, setSelected() does nothing.
        if (item->data(IdRole).toInt() == m_openId)
            item->setSelected(true);
    }

    QFont big = m_list->font();
    big.setPointSize(14);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setCenterButtons(true);
    for (QAbstractButton* button : buttons->buttons()) {
        button->setMinimumWidth(150);
        button->setFont(big);
    }
    connect(buttons, &QDialogButtonBox::accepted, this, &QivDbExplorer::doaccept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* toolBar = new QToolBar(this);
    toolBar->setIconSize(QSize(50, 50));
    // An empty expanding widget takes up the free width and so pushes the search field to the
    // right edge of the tool bar.
    auto* spacer = new QWidget(toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    toolBar->addWidget(spacer);
    m_search = new QLineEdit(toolBar);
    m_search->setObjectName(QStringLiteral("QivExplorerSearchEdit"));
    m_search->setFixedWidth(300);
    m_search->setMaxLength(50);
    m_search->setFont(big);
    m_search->setPlaceholderText(tr("Search..."));
    m_search->addAction(QIcon(QStringLiteral(":/QivDatabase/icons/search.ico")), QLineEdit::LeadingPosition);
    m_clearAction =
        m_search->addAction(QIcon(QStringLiteral(":/QivDatabase/icons/clear.ico")), QLineEdit::TrailingPosition);
    // The field starts empty, so there is nothing to clear yet; searchChanged() shows the button
    // as soon as text is typed.
    m_clearAction->setVisible(false);
    connect(m_search, &QLineEdit::textChanged, this, &QivDbExplorer::filterChanged);
    connect(m_search, &QLineEdit::textChanged, this, &QivDbExplorer::searchChanged);
    connect(m_clearAction, &QAction::triggered, this, &QivDbExplorer::clearSearch);
    toolBar->addWidget(m_search);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    layout->addWidget(toolBar);
    layout->addWidget(m_list);
    layout->addWidget(buttons);
    resize(1045, 760);

    connect(m_list, &QListWidget::itemDoubleClicked, this, &QivDbExplorer::itemDoubleClicked);
    // Key 1 sorts by creation date and key 0 by name. The dialog opens with the highest creation
    // value first.
    m_sortKey = 1;
    m_sortOrder = Qt::DescendingOrder;
    sort();
    viewNormal();
}

// The action is owned by the dialog, so no one else has to delete it. The slot takes no argument,
// and the checked flag that triggered() carries is dropped.
QAction* QivDbExplorer::makeAction(const QString& text, bool checkable, void (QivDbExplorer::*slot)())
{
    auto* action = new QAction(text, this);
    action->setCheckable(checkable);
    connect(action, &QAction::triggered, this, slot);
    return action;
}

// Paints the badges straight onto the thumbnail, so they scale with it in all view sizes. An empty
// address means no badge for that service.
QIcon QivDbExplorer::makeIconForItem(bool valid, int speed, const QString& sketchfabUrl, const QString& p3dUrl,
                                     const QString& thumbnail) const
{
    QImage picture(thumbnail);
    // A missing or unreadable thumbnail loads as a null image, which cannot be painted on, so a
    // stock picture takes its place.
    if (picture.isNull())
        picture = QImage(QStringLiteral(":/QivDatabase/icons/nothumbnail.png"));
    // Thumbnails may load in an indexed format, which QPainter cannot draw on. This format can be
    // painted and keeps transparency.
    picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = picture.width();
    const int h = picture.height();
    {
        QPainter painter(&picture);
        int p3dHeight = 0;
        if (!p3dUrl.isEmpty()) {
            const QImage badge(kP3d);
            painter.drawImage(w - badge.width() - 20, h - badge.height() - 5, badge);
            p3dHeight = badge.height();
        }
        if (!sketchfabUrl.isEmpty()) {
            const QImage badge(kSketchfab);
            // The second badge sits in the bottom corner when it is alone, otherwise 10 pixels
            // above the first. With a picture 300 high and badges of 40 and 30, the first starts
            // at 300 - 40 - 5 = 255 and the second at 300 - 30 - 40 - 15 = 215, so it ends at 245.
            const int y = p3dUrl.isEmpty() ? h - badge.height() - 5 : h - badge.height() - p3dHeight - 15;
            painter.drawImage(w - badge.width() - 20, y, badge);
        }
        if (speed != 0 && valid)
            painter.drawImage(0, 0, QImage(kTurbo));
    }
    const QPixmap pixmap = QPixmap::fromImage(picture);
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    // The same pixmap is given for the selected state, since Qt would otherwise derive a tinted
    // one and discolour the thumbnail.
    icon.addPixmap(pixmap, QIcon::Selected, QIcon::Off);
    return icon;
}

// QListWidget compares items by their display text. The sort key is therefore put into the display
// role, the items are sorted, and the name is put back afterwards.
void QivDbExplorer::sort()
{
    // The ticks are set from the stored key and order and not left to the click. Choosing an entry
    // that is already ticked would otherwise untick it, as no action group holds them together.
    m_byName->setChecked(m_sortKey == 0);
    m_byDate->setChecked(m_sortKey == 1);
    m_ascending->setChecked(m_sortOrder == Qt::AscendingOrder);
    m_descending->setChecked(m_sortOrder == Qt::DescendingOrder);
    // Dates are compared as the strings they were delivered as, so the order by date is the text
    // order of those strings.
    const int sortRole = m_sortKey == 1 ? CreatedRole : NameRole;
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        item->setData(Qt::DisplayRole, item->data(sortRole));
    }
    m_list->sortItems(m_sortOrder);
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        item->setData(Qt::DisplayRole, item->data(NameRole));
    }
}

// Icon views show the short name and the list view the long one. The roles themselves stay
// unchanged, so switching back and forth loses nothing.
void QivDbExplorer::updateItemText(bool iconView)
{
    const int role = iconView ? NameRole : LongNameRole;
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        item->setData(Qt::DisplayRole, item->data(role));
    }
}

// Rebuilds the icon from the current database record, apart from the valid flag, which comes from
// the item. If the record cannot be read, the old icon stays.
void QivDbExplorer::updateItemIcon(QListWidgetItem* item)
{
    if (!item || !m_database)
        return;
    QJsonObject info;
    if (!m_database->getInfo(item->data(IdRole).toInt(), info))
        return;
    item->setIcon(makeIconForItem(item->data(ValidRole).toBool(), info.value(QStringLiteral("speed")).toInt(),
                                  info.value(QStringLiteral("sketchfaburl")).toString(),
                                  info.value(QStringLiteral("p3durl")).toString(),
                                  info.value(QStringLiteral("thumbnail")).toString()));
}

void QivDbExplorer::setView(QAction* ticked, bool iconView, const QSize& iconSize, int spacing)
{
    // Exactly one of the four view actions ends up ticked, whichever was ticked before.
    for (QAction* a : {m_large, m_normal, m_small, m_listView})
        a->setChecked(a == ticked);
    updateItemText(iconView);
    // The mode is switched before icon size and spacing are applied, so the values of the chosen
    // view are the ones that remain.
    m_list->setViewMode(iconView ? QListView::IconMode : QListView::ListMode);
    m_list->setIconSize(iconSize);
    m_list->setSpacing(spacing);
    m_list->update();
    update();
}

void QivDbExplorer::viewLarge() { setView(m_large, true, QSize(400, 300), 35); }
void QivDbExplorer::viewNormal() { setView(m_normal, true, QSize(200, 150), 17); }
void QivDbExplorer::viewSmall() { setView(m_small, true, QSize(100, 75), 10); }
void QivDbExplorer::viewList() { setView(m_listView, false, QSize(50, 38), 5); }

void QivDbExplorer::sortByName()
{
    m_sortKey = 0;
    sort();
}

void QivDbExplorer::sortByDate()
{
    m_sortKey = 1;
    sort();
}

void QivDbExplorer::sortAscending()
{
    m_sortOrder = Qt::AscendingOrder;
    sort();
}

void QivDbExplorer::sortDecending()
{
    m_sortOrder = Qt::DescendingOrder;
    sort();
}

// Hides items whose displayed text lacks the typed text, ignoring case. An empty search matches
// everything, since every string contains the empty string, so clearing the field brings all items
// back.
void QivDbExplorer::filterChanged(const QString& text)
{
    const QString needle = text.toLower();
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        item->setHidden(!item->text().toLower().contains(needle));
    }
}

void QivDbExplorer::searchChanged(const QString& text)
{
    m_clearAction->setVisible(!text.isEmpty());
}

void QivDbExplorer::clearSearch()
{
    // Clearing emits textChanged, which runs the filter and hides the clear button; nothing more
    // has to be done here.
    m_search->clear();
}

void QivDbExplorer::resizeEvent(QResizeEvent* /*event*/)
{
    // The field takes half the dialog width but at least 300 pixels: a width of 1045 gives 522, a
    // width of 500 gives 300.
    m_search->setFixedWidth(qMax(300, width() / 2));
}

void QivDbExplorer::keyPressEvent(QKeyEvent* event)
{
    qDebug() << "QivDbExplorer::keyPressEvent";
    if (event->key() == Qt::Key_F12)
        send2Support();
    // The key is passed on after F12 too, so that QDialog still handles Escape and Enter.
    QDialog::keyPressEvent(event);
}

QList<int> QivDbExplorer::selectedIds() const
{
    QList<int> ids;
    for (QListWidgetItem* item : m_list->selectedItems())
        ids << item->data(IdRole).toInt();
    return ids;
}

// Builds the part of the menu that depends on the selection. Adding scans, renaming and properties
// need exactly one scan; delete and export take any number. Without a selection the list is empty
// and the menu offers just view and sorting.
QList<QAction*> QivDbExplorer::contextActions() const
{
    QList<QAction*> actions;
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty())
        return actions;
    // The two checks below are not declared const, though they only look at the database and the
    // disk, hence the cast.
    auto* self = const_cast<QivDbExplorer*>(this);
    if (selected.size() == 1 && self->canAddMoreScans(selected.first()->data(IdRole).toInt()))
        actions << m_addScan;
    actions << m_delete;
    bool compressible = true;
    // One scan that cannot be compressed removes the action for the whole selection. After the
    // first such scan the remaining ones are no longer looked up on disk.
    for (QListWidgetItem* item : selected)
        compressible = compressible && self->canCompressScans(item->data(IdRole).toInt());
    if (compressible)
        actions << m_compress;
    actions << m_export;
    if (selected.size() == 1)
        actions << m_rename << m_properties;
    return actions;
}

void QivDbExplorer::ShowContextMenu(const QPoint& pos)
{
    QMenu menu(QStringLiteral("Context menu"), this);
    QMenu* view = menu.addMenu(tr("View"));
    view->addActions({m_large, m_normal, m_small, m_listView});
    QMenu* sortBy = menu.addMenu(tr("Sort by"));
    sortBy->addAction(m_byName);
    sortBy->addAction(m_byDate);
    sortBy->addSeparator();
    sortBy->addAction(m_ascending);
    sortBy->addAction(m_descending);
    const QList<QAction*> actions = contextActions();
    if (!actions.isEmpty()) {
        menu.addSeparator();
        for (QAction* action : actions) {
            // Properties comes last in the list and is set apart by its own separator. This relies
            // on the order in which contextActions() builds it.
            if (action == m_properties)
                menu.addSeparator();
            menu.addAction(action);
        }
    }
    // exec() blocks until the menu closes, so the menu can live on the stack; its actions belong
    // to the dialog and outlive it.
    menu.exec(m_list->mapToGlobal(pos));
}

// A finished scan can be compressed while at least one of its "input" and "lttc" folders is still
// there. With neither, or with an unfinished scan, the answer is false.
bool QivDbExplorer::canCompressScans(int id)
{
    const QString base = finishedScanFolder(m_database, id);
    if (base.isEmpty())
        return false;
    const QString input = base + QStringLiteral("/input");
    const QString lttc = base + QStringLiteral("/lttc");
    qDebug() << "Looking for: " << input;
    qDebug() << "Looking for: " << lttc;
    return QFileInfo(input).isDir() || QFileInfo(lttc).isDir();
}

// Adding to a scan needs one of two application names, a finished scan and the backup file in its
// "pcls" folder. The name is tested first, which spares other applications the database and disk
// lookups.
bool QivDbExplorer::canAddMoreScans(int id)
{
    qDebug() << " bool QivDbExplorer::canAddMoreScans(int id)" << id;
    const QString app = QCoreApplication::applicationName();
    if (app != QStringLiteral("QIV") && app != QStringLiteral("QIV Creator"))
        return false;
    const QString base = finishedScanFolder(m_database, id);
    if (base.isEmpty())
        return false;
    const QString backup = base + QStringLiteral("/pcls") +
                           QStringLiteral("/pcls_bckp.3dscan");
    qDebug() << "Looking for: " << backup;
    return QFileInfo::exists(backup);
}

// The OK button takes the same path as a double click, but first insists on exactly one selected
// scan, because the dialog can return only one.
void QivDbExplorer::doaccept()
{
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.size() != 1) {
        userinfo::standard_warn(nullptr, m_msgSingle, tr("Could not open a scan"), QMessageBox::Ok);
        return;
    }
    itemDoubleClicked(selected.first());
}

void QivDbExplorer::continueScan()
{
    qDebug() << " void QivDbExplorer::continueScan()";
    doaccept();
}

void QivDbExplorer::reprocessScan() {}

void QivDbExplorer::itemDoubleClicked(QListWidgetItem* item)
{
    if (!item)
        return;
    // The result is stored before accept() ends the dialog, so it is complete by the time exec()
    // returns.
    m_path = item->data(PathRole).toString();
    m_longName = item->data(LongNameRole).toString();
    m_id = item->data(IdRole).toInt();
    // A finished scan without its mesh has nothing to open.
    if (item->data(ClosedRole).toInt() == 1 && item->data(ValidRole).toBool())
        accept();
    else
        userinfo::standard_warn(nullptr, m_msgNotProcessed, tr("Could not open a scan"), QMessageBox::Ok);
}

void QivDbExplorer::deleteScan()
{
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty())
        return;
    // The whole selection is checked before anything is deleted. If the open scan is among five
    // selected ones, none of the five is removed.
    for (QListWidgetItem* item : selected) {
        if (item->data(IdRole).toInt() == m_openId) {
            userinfo::standard_warn(this, m_msgInUse, msg_Warning, QMessageBox::Ok);
            return;
        }
    }
    const QString question = selected.size() == 1 ? m_msgDeleteOne : m_msgDeleteMany.arg(selected.size());
    if (userinfo::standard_question(this, question, tr("Delete of scans")) != QMessageBox::Yes)
        return;
    // The selection is a copied list of pointers, so items can be deleted while looping over it.
    // Deleting an item also takes it out of the widget. This happens only once the database
    // reports success, so a scan that could not be deleted stays visible.
    for (QListWidgetItem* item : selected) {
        if (m_database && m_database->deleteScan(item->data(IdRole).toInt(), false, true))
            delete item;
        else
            qDebug() << "could not delete from db";
    }
}

void QivDbExplorer::compressScan()
{
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty())
        return;
    // The question names the number of scans only when there are several. Compression cannot be
    // undone, so anything but Yes ends here.
    const QString question = selected.size() == 1 ? m_msgCompressOne : m_msgCompressMany.arg(selected.size());
    if (userinfo::standard_question(this, question, tr("Compress of scans")) != QMessageBox::Yes)
        return;
    for (QListWidgetItem* item : selected) {
        if (m_database)
            m_database->compressScan(item->data(IdRole).toInt());
    }
    userinfo::standard_info(this, m_msgCompressed, tr("Compress of scans"), QMessageBox::Ok);
}

void QivDbExplorer::renameScan()
{
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.size() != 1)
        return;
    QListWidgetItem* item = selected.first();
    QivInputDialog input(tr("Enter name of model"), item->data(NameRole).toString(), QString());
    input.setMaxInputLength(50);
    if (input.exec() != QDialog::Accepted)
        return;
    const QString name = input.text();
    if (m_database && m_database->renameScan(item->data(IdRole).toInt(), name)) {
        // Both roles are set, and only after the database took the new name. With the display role
        // alone, the next sort() would bring the old name back from NameRole.
        item->setData(NameRole, name);
        item->setData(Qt::DisplayRole, name);
    } else {
        userinfo::standard_warn(this, m_msgRenameFailed, tr("An error happened"), QMessageBox::Ok);
    }
}

// Builds a rich text summary of one scan. The five values go in through a single arg() call, so a
// "%2" inside a scan name is not mistaken for a marker.
void QivDbExplorer::infoScan()
{
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.size() != 1) {
        userinfo::standard_warn(nullptr, m_msgSingle, tr("Could not inform on scan"), QMessageBox::Ok);
        return;
    }
    const QListWidgetItem* item = selected.first();
    const QString path = item->data(PathRole).toString();
    const QFileInfo file(path);
    const qint64 bytes = file.exists() ? file.size() : 0;
    // Cuts to one decimal instead of rounding: 5500000 bytes are 5.245 MB, times 10 is 52.45, cut
    // to 52, which gives 5.2. A missing file shows as 0.
    const float megabytes = std::trunc(float(bytes) * (1.0f / 1048576.0f) * 10.0f) / 10.0f;
    // Every value may come from an imported file: shown as text.
    QString text = tr("Name: %1<br>Unit: %2<br>Date: %3<br>Path: %4<br>File size: %5 MBs")
                       .arg(item->text().toHtmlEscaped(), item->data(SerialRole).toString().toHtmlEscaped(),
                            item->data(CreatedRole).toString().toHtmlEscaped(),
                            QDir::toNativeSeparators(path).toHtmlEscaped(), QString::number(megabytes, 'g', 6));
    const QString p3d = item->data(P3dUrlRole).toString();
    if (!p3d.isEmpty())
        text += linkLine(tr("P3D.in"), p3d);
    const QString sketchfab = item->data(SketchfabUrlRole).toString();
    if (!sketchfab.isEmpty())
        text += linkLine(QStringLiteral("Sketchfab"), sketchfab);

    QMessageBox box(nullptr);
    box.setObjectName(QStringLiteral("QivScanProperties"));
    box.setTextFormat(Qt::RichText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    box.setWindowTitle(tr("Info about this scan"));
    box.setIcon(QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Close);
    box.setText(text);
    // QMessageBox sizes itself from its layout and ignores a plain resize. A spacer 750 pixels
    // wide in a new last row, spanning all columns, forces the width so that long paths fit. The
    // grid takes ownership of the spacer.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(750, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
    box.exec();
}

void QivDbExplorer::exportScan()
{
    const QList<int> ids = selectedIds();
    if (!ids.isEmpty() && m_database)
        m_database->exportCollection(ids, this);
}

// Sends the selected scans under a ticket number, or just start-up information if none is selected
// and the user agrees. The question is asked before the ticket, so declining it ends the process
// at once.
void QivDbExplorer::send2Support()
{
    const QList<int> ids = selectedIds();
    const bool serviceOnly = ids.isEmpty();
    if (serviceOnly && userinfo::standard_question(this, m_msgNoneSelected, msg_Information) != QMessageBox::Yes)
        return;
    QivInputDialog input(tr("Enter QIV ticket number"), QString(),
                         tr("Enter QIV ticket number received from support"));
    input.setMaxInputLength(50);
    // Repeats until a number is accepted or the user gives up in either dialog.
    for (;;) {
        if (input.exec() != QDialog::Accepted)
            return;
        const QString text = input.text();
        bool ok = false;
        const int ticket = text.toInt(&ok, 10);
        // toInt() reports failure for text such as "12a" and for numbers too large for an int.
        // Zero converts without error, so it is refused separately.
        if (!text.isEmpty() && ok && ticket != 0) {
            if (m_database)
                m_database->sendScan(ids, ticket, this, serviceOnly);
            return;
        }
        // Empty and malformed input get different first sentences, followed by the same hint. Yes
        // leads back to the input dialog.
        const QString question = (text.isEmpty() ? m_msgEmptyTicket : m_msgBadTicket.arg(text)) + m_msgTicketHint;
        if (userinfo::standard_question(this, question, tr("An error happened"),
                                        QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
    }
}

void SignalItemDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    qDebug() << "ModelIndex" << index;
    auto* list = qobject_cast<QListView*>(parent());
    auto* edit = qobject_cast<QLineEdit*>(editor);
    // The position is corrected only for a line edit whose delegate has a list view in icon mode
    // as its parent. In any other case the editor keeps the geometry it was given.
    if (list && edit && list->viewMode() == QListView::IconMode) {
        const int iconWidth = list->iconSize().width();
        qDebug() << "width of icon is" << iconWidth;
        // Estimates the distance from one column to the next as icon width plus spacing plus 6
        // pixels. With 200 pixel icons and a spacing of 17 this is 223.
        const int d = iconWidth + list->spacing() + 6;
        qDebug() << "width estimated to" << d;
        const int left = editor->geometry().left();
        qDebug() << "left is" << left;
        // Integer division turns the left edge into a column number, and the test for a positive
        // width avoids dividing by zero. With a left edge of 500 and a distance of 223 the column
        // is 2, so the editor moves to 2 * 223 + 17 + 2 = 465.
        const int c = d > 0 ? left / d : 0;
        const int newLeft = c * d + list->spacing() + 2;
        qDebug() << "so we guess" << newLeft;
        QRect g = editor->geometry();
        g.setLeft(newLeft);
        g.setRight(newLeft + iconWidth);
        editor->setGeometry(g);
        edit->setMaxLength(30);
        edit->setAlignment(Qt::AlignCenter);
        edit->setStyleSheet(QStringLiteral("background-color: pink;"));
    }
    // The base class loads the text in every case. It runs last, so the length limit set above
    // already applies to that text.
    QStyledItemDelegate::setEditorData(editor, index);
}
