// The tests' dialog answerer: a widget is answered only once it has been up for
// its minimum time, counted from its own showing, also when it comes up where
// the last one was (a box on the stack of the same caller) or is shown again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <new>

#include "testing/ModalAnswerer.h"
#include "UiTestSupport.h"

namespace {

// A modal widget that is not a dialog: the answerer keeps timing it and asks
// the handler again and again, which answers nothing.
QWidget* showModal(void* place)
{
    auto* widget = new (place) QWidget;
    widget->setWindowModality(Qt::ApplicationModal);
    widget->resize(100, 100);
    widget->show();
    return widget;
}

TEST(ModalAnswerer, AWidgetShownAgainOrInTheLastOnesPlaceWaitsItsOwnTime)
{
    for (const bool samePlaceNewWidget : {false, true}) {
        SCOPED_TRACE(samePlaceNewWidget ? "a new widget where the last one was" : "the same widget shown again");
        alignas(QWidget) unsigned char place[sizeof(QWidget)];
        QWidget* widget = showModal(place);
        qivtest::ModalAnswerer answerer;
        QWidget* asked = nullptr;
        answerer.setHandler([&](QWidget* w) {
            asked = w;
            return false;
        });
        // The answerer has timed the first one past its minimum.
        ASSERT_TRUE(qivui::waitFor([&] { return asked == widget; }, 10000));

        // Gone and another up before the answerer's next look.
        widget->hide();
        if (samePlaceNewWidget) {
            widget->~QWidget();
            widget = showModal(place);
        } else {
            widget->show();
        }
        QElapsedTimer up;
        up.start();
        asked = nullptr;
        ASSERT_TRUE(qivui::waitFor([&] { return asked == widget; }, 10000));
        // The minimum is 60 ms on the wall clock; a few less on this timer may be rounding.
        EXPECT_GE(up.elapsed(), 55);
        widget->~QWidget();
    }
}

} // namespace
