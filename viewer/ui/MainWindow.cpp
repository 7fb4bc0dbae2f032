#include "ui/MainWindow.h"

#include "core/IpcServer.h"

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , m_powerHandler([](EPowerStatus) {})
{
    setObjectName(QStringLiteral("MainWindow"));
    resize(1024, 768);
    m_ipcServer = new IpcServer(this);
}

MainWindow::~MainWindow() = default;
