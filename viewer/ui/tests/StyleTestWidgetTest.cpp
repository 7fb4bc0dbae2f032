// The developer's style test form under the application's style sheet.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>

#include "ui/StyleTestWidget.h"
#include "UiTestSupport.h"

namespace {

TEST(StyleTestWidget, ShowsEveryControlOnceEnabledAndOnceDisabled)
{
    QFile style(QStringLiteral(":/style/morvane.qss"));
    ASSERT_TRUE(style.open(QIODevice::ReadOnly));
    const QString previous = qApp->styleSheet();
    qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
    {
        StyleTestWidget form;
        EXPECT_EQ(form.objectName(), QStringLiteral("StyleTestWidget"));
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Form"));
        EXPECT_EQ(form.maximumWidth(), 540);
        EXPECT_EQ(form.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

        const char* const controls[] = {"label", "pushButton", "radioButton", "checkBox", "comboBox", "lineEdit",
                                        "spinBox", "progressBar", "verticalScrollBar", "horizontalScrollBar", "groupBox"};
        for (const char* name : controls) {
            auto* enabled = form.findChild<QWidget*>(QString::fromLatin1(name));
            auto* disabled = form.findChild<QWidget*>(QString::fromLatin1(name) + QStringLiteral("_2"));
            ASSERT_NE(enabled, nullptr) << name;
            ASSERT_NE(disabled, nullptr) << name;
            EXPECT_TRUE(enabled->isEnabled()) << name;
            EXPECT_FALSE(disabled->isEnabled()) << name;
            EXPECT_TRUE(disabled->isVisible()) << name;
            EXPECT_TRUE(enabled->toolTip().isEmpty()) << name;
        }
        auto* combo = form.findChild<QComboBox*>(QStringLiteral("comboBox"));
        EXPECT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->currentText(), QStringLiteral("ComboBox"));
        EXPECT_EQ(form.findChild<QProgressBar*>(QStringLiteral("progressBar_2"))->value(), 24);

        // Disabled controls are drawn differently: the sheet's push-button colours.
        QWidget* on = form.findChild<QWidget*>(QStringLiteral("pushButton"));
        QWidget* off = form.findChild<QWidget*>(QStringLiteral("pushButton_2"));
        const QImage a = on->grab().toImage();
        const QImage b = off->grab().toImage();
        const QPoint middle(a.width() / 2, 2);
        EXPECT_NE(a.pixel(middle), b.pixel(middle));
        EXPECT_EQ(QColor(b.pixel(middle)), QColor(0x8C, 0x4D, 0x35));
    }
    qApp->setStyleSheet(previous);
}

} // namespace
