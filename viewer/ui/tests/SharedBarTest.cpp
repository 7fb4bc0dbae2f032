// The share bar: its buttons, their stacking, the browser and the remove menu.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "share/SharedBar.h"
#include "UiTestSupport.h"

namespace {

// Stands in for the system browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class SharedBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        host.resize(300, 300);
        bar = new SharedBar(&host);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    UrlCatcher catcher;
    QWidget host;
    SharedBar* bar = nullptr;
};

TEST_F(SharedBarTest, StartsEmptyAndNarrow)
{
    EXPECT_EQ(bar->width(), 48);
    EXPECT_EQ(bar->height(), 0);
    EXPECT_FALSE(bar->p3dButton()->isVisible());
    EXPECT_FALSE(bar->sketchfabButton()->isVisible());
    EXPECT_EQ(bar->p3dButton()->toolTip(), QStringLiteral("Open on %1").arg(SharedBar::p3dSiteName()));
    EXPECT_EQ(bar->sketchfabButton()->toolTip(), QStringLiteral("Open on %1").arg(SharedBar::sketchfabSiteName()));
    EXPECT_EQ(bar->p3dButton()->size(), QSize(48, 48));
    EXPECT_EQ(bar->p3dButton()->iconSize(), QSize(48, 48));
    EXPECT_FALSE(bar->p3dButton()->icon().isNull());
    EXPECT_FALSE(bar->sketchfabButton()->icon().isNull());
}

TEST_F(SharedBarTest, VisibleButtonsStackFromTheTopSketchfabFirst)
{
    bar->setP3dUrl(QStringLiteral("https://p3d.example/m/1"));
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    EXPECT_EQ(bar->sketchfabButton()->pos(), QPoint(0, 0));
    EXPECT_EQ(bar->p3dButton()->pos(), QPoint(0, 48));
    EXPECT_EQ(bar->height(), 96);
    EXPECT_EQ(bar->p3dButton()->property("url").toString(), QStringLiteral("https://p3d.example/m/1"));

    bar->setSketchfabUrl(QString());
    EXPECT_FALSE(bar->sketchfabButton()->isVisible());
    EXPECT_EQ(bar->p3dButton()->pos(), QPoint(0, 0));
    EXPECT_EQ(bar->height(), 48);

    bar->setP3dUrl(QString());
    EXPECT_EQ(bar->height(), 0);
}

TEST_F(SharedBarTest, AHiddenBarCountsNoButtonUntilItIsShown)
{
    bar->hide();
    bar->setP3dUrl(QStringLiteral("https://p3d.example/m/1"));
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    EXPECT_EQ(bar->height(), 0);
    bar->show();
    EXPECT_EQ(bar->height(), 96);
}

TEST_F(SharedBarTest, AClickOpensTheAddressInTheBrowser)
{
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    QTest::mouseClick(bar->sketchfabButton(), Qt::LeftButton);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.first(), QUrl(QStringLiteral("https://sketchfab.example/m/2")));

    // A cleared address opens nothing (the button is gone anyway).
    bar->setSketchfabUrl(QString());
    bar->sketchfabButton()->click();
    EXPECT_EQ(catcher.urls.size(), 1);
}

TEST_F(SharedBarTest, TheRemoveEntryOnlyEmitsItsSignal)
{
    bar->setP3dUrl(QStringLiteral("https://p3d.example/m/1"));
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    QSignalSpy p3d(bar, &SharedBar::p3dUrlCleared);
    QSignalSpy sketchfab(bar, &SharedBar::sketchfabUrlCleared);

    for (QToolButton* button : {bar->p3dButton(), bar->sketchfabButton()}) {
        QStringList seen;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || menu->actions().isEmpty())
                return;
            QAction* remove = menu->actions().first();
            seen << remove->text() << remove->toolTip();
            menu->close();
            remove->trigger();
        });
        poll.start(20);
        emit button->customContextMenuRequested(QPoint(5, 5));
        poll.stop();
        ASSERT_EQ(seen.size(), 2);
        EXPECT_EQ(seen.at(1), QStringLiteral("Removes URL if it is not valid any more"));
        if (button == bar->p3dButton())
            EXPECT_EQ(seen.at(0), QStringLiteral("Remove p3d URL from collection"));
        else
            EXPECT_EQ(seen.at(0), QStringLiteral("Remove Sketchfab URL from collection"));
    }
    EXPECT_EQ(p3d.size(), 1);
    EXPECT_EQ(sketchfab.size(), 1);
    EXPECT_EQ(bar->height(), 96);
    EXPECT_TRUE(bar->p3dButton()->isVisible());
}

} // namespace

#include "SharedBarTest.moc"
