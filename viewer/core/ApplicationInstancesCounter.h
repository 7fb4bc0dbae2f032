#pragma once

#include <QFuture>
#include <QObject>

#include <memory>

// Counts the viewers running at the same time on this computer, in a 5-byte
// shared-memory segment opened by every viewer under one fixed key: a native
// 32-bit count, then a show-warning byte. A viewer that starts while five or
// more are counted warns once (unless a user asked, in any running viewer, not
// to be warned again). Construct and destroy on the main thread.
class ApplicationInstancesCounter : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* Key = "com.mardoxa.qiv.viewer.instancescounter";
    static constexpr int SegmentSize = 5;
    static constexpr int WarningThreshold = 5;

    // Starts counting this viewer on a pool thread and returns at once.
    explicit ApplicationInstancesCounter(QObject* parent = nullptr);
    // Uncounts this viewer. Does not wait for a counting task still running
    // (it may be showing the warning): that task then leaves the count alone.
    ~ApplicationInstancesCounter() override;

    // Whether the counting task has ended (counted, or failed to reach the segment).
    bool isIncrementFinished() const { return m_task.isFinished(); }

    // The object's copies of the segment's fields.
    int count() const;
    bool showWarning() const;

    // Shows the warning box on the main thread; returns the new show-warning
    // value (false when the "do not show again" box was ticked).
    static bool askShowWarningAgain();

    struct State;

private:
    std::shared_ptr<State> m_state;
    QFuture<void> m_task;
};
