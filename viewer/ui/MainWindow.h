#pragma once

#include <QMainWindow>

#include "core/ApplicationInstancesCounter.h"
#include "core/MacSysPowerHandler.h"

class IpcServer;

// The viewer's main window.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    IpcServer* ipcServer() const { return m_ipcServer; }

private:
    IpcServer* m_ipcServer = nullptr;
    ApplicationInstancesCounter m_instancesCounter;
    CMacSysPowerHandler m_powerHandler;
};
