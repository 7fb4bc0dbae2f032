// The collection explorer filled with 2000 scans whose thumbnails are on
// disk: time from construction to the first painted frame of its list,
// against a bare QListWidget filled with the same icons.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>

#include "collection/QivDbExplorer.h"
#include "ui/Resources.h"

namespace {

// Each scan is an item in the list and a 200 x 150 PNG on disk, so raising this lengthens the
// setup as well as both timed fills.
constexpr int Scans = 2000;

// Signals the first paint of a list's viewport.
class FirstPaint : public QObject
{
public:
    // Set once and not cleared again, so a watcher serves a single wait.
    bool painted = false;
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        // The base class returns false, which lets the paint go on to the list; returning true
        // here would swallow it and leave the frame blank.
        return QObject::eventFilter(object, event);
    }
};

// The caller starts the clock before it builds the list, so the result covers construction and
// filling as well as showing.
double untilPainted(QListWidget* list, QWidget* window, QElapsedTimer& clock)
{
    FirstPaint watcher;
    // A scroll area paints its contents on the viewport, so a filter on the list itself would miss
    // the paint of the items.
    list->viewport()->installEventFilter(&watcher);
    window->show();
    while (!watcher.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The painted frame reaches the screen once the paint event returned.
    QCoreApplication::processEvents();
    const double seconds = clock.nsecsElapsed() / 1e9;
    list->viewport()->removeEventFilter(&watcher);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    qivInitResources();
    QTemporaryDir dir;
    QJsonArray scans;
    for (int i = 0; i < Scans; ++i) {
        QImage thumb(200, 150, QImage::Format_RGB32);
        thumb.fill(QColor::fromHsv(i % 360, 160, 200));
        // The painter is a temporary that ends with this statement, so the image is no longer
        // being painted on when it is saved below.
        QPainter(&thumb).drawText(thumb.rect(), Qt::AlignCenter, QString::number(i));
        const QString path = dir.filePath(QStringLiteral("t%1.png").arg(i));
        thumb.save(path);
        // The fields vary with the index so that items differ: scan 65 is created at 10:00:05,
        // every tenth scan has speed 1 and every seventh a p3durl, so scan 70 has both.
        QJsonObject o{{"id", i + 1},
                      {"name", QStringLiteral("Scan %1").arg(i)},
                      {"longname", QStringLiteral("Scan %1 scanned on S%1").arg(i)},
                      {"path", path},
                      {"thumbnail", path},
                      {"created", QStringLiteral("2024-01-01 10:00:%1-000").arg(i % 60, 2, 10, QLatin1Char('0'))},
                      {"serialnumber", "S1"},
                      {"closed", 1},
                      {"valid", true},
                      {"speed", i % 10 == 0 ? 1 : 0},
                      {"p3durl", i % 7 == 0 ? "https://p3d.in/x" : ""},
                      {"sketchfaburl", ""}};
        scans.append(o);
    }

    // Bare list first and last, ours in between, best of the three rounds each.
    double bare = 1e9;
    // The huge start value lets the first round replace it through std::min.
    double ours = 1e9;
    for (int round = 0; round < 3; ++round) {
        {
            // Each candidate lives in its own block, so it is destroyed before the next clock
            // starts and its teardown falls outside both timings.
            QElapsedTimer clock;
            clock.start();
            QListWidget list;
            list.setViewMode(QListView::IconMode);
            list.setIconSize(QSize(200, 150));
            list.setSpacing(17);
            list.setResizeMode(QListView::Adjust);
            list.setUniformItemSizes(true);
            // QIcon loads a file on demand, so the decoding of the visible thumbnails falls into
            // the painting. The list takes ownership of the items.
            for (const QJsonValue& v : scans)
                list.addItem(new QListWidgetItem(QIcon(v["thumbnail"].toString()), v["name"].toString()));
            list.resize(1045, 760);
            bare = std::min(bare, untilPainted(&list, &list, clock));
        }
        {
            QElapsedTimer clock;
            clock.start();
            QivDbExplorer explorer(nullptr, scans, -1);
            // The explorer is the window to show, but the paint waited for is that of the list
            // inside it.
            ours = std::min(ours, untilPainted(explorer.list(), &explorer, clock));
        }
    }
    std::printf("collection explorer, %d scans with thumbnails on disk: first painted frame\n", Scans);
    std::printf("%-20s %10s\n", "", "seconds");
    std::printf("%-20s %10.3f\n", "QivDbExplorer", ours);
    std::printf("%-20s %10.3f\n", "bare QListWidget", bare);
    std::printf("ratio %.2f (target at most 2), ours under 1 s: %s\n", ours / bare, ours < 1.0 ? "yes" : "no");
    return 0;
}
