#pragma once

#include <functional>
#include <memory>

// What the power handler reports to its callback.
enum EPowerStatus
{
    SystemWillSleep = 0,
    SystemWillPowerOn = 1
};

struct MacSysPowerHandlerState;

// Keeps the computer from idle sleep while it lives and reports system sleep
// and wake to its callback (which may be empty). Main thread only; the reports
// arrive through the main event loop. Without the platform's power services it
// does nothing beyond one line on the process's standard output.
class CMacSysPowerHandler
{
public:
    explicit CMacSysPowerHandler(std::function<void(EPowerStatus)> callback);
    ~CMacSysPowerHandler();
    CMacSysPowerHandler(const CMacSysPowerHandler&) = delete;
    CMacSysPowerHandler& operator=(const CMacSysPowerHandler&) = delete;

    // Whether idle sleep is currently held off.
    bool preventsIdleSleep() const;
    // Whether sleep and wake reports can arrive.
    bool receivesPowerNotifications() const;

private:
    std::unique_ptr<MacSysPowerHandlerState> m_state;
};
