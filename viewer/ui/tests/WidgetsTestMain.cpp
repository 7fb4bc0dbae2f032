// The widget tests run in this process on the off-screen platform; the ones
// that need the core run in children on the same platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "UiTestSupport.h"
#include "ui/Resources.h"

namespace {

class WidgetsEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::qivui::setChildPlatform("offscreen");
        if (QCoreApplication::instance())
            return; // a child: its scenario built the application
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char arg0[] = "ui_widgets_tests";
        static char* argv[] = {arg0, nullptr};
        new QApplication(argc, argv);
        qivInitResources();
        QCoreApplication::setApplicationName(QStringLiteral("QIV Viewer"));
        QCoreApplication::setOrganizationName(QStringLiteral("Mardoxa"));
    }
};

const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new WidgetsEnvironment);
    return true;
}();

} // namespace
