#pragma once

#include <QEvent>
#include <QObject>

#include <functional>

// A unit of work handed to another thread: no arguments, no result.
using Task = std::function<void()>;

// Carries one task into the main thread's event loop. Owns the task:
// destroying the event destroys the task, whether or not it ran.
class TaskEvent : public QEvent
{
public:
    static constexpr QEvent::Type TaskEventType = static_cast<QEvent::Type>(QEvent::User + 1);

    explicit TaskEvent(Task task);
    void run();

private:
    Task m_task;
};

// Lives on the main thread (a child of the core) and runs posted tasks there,
// one at a time, in the order they were posted.
class Scheduler : private QObject
{
    Q_OBJECT
public:
    explicit Scheduler(QObject* parent);

    // Any thread: posts the task to the main thread and returns at once.
    void schedule(Task task);

    QObject* asObject() { return this; }

protected:
    void customEvent(QEvent* event) override;
};
