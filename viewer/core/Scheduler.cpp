/*
 * Moves work between threads through Qt's event queue: schedule() wraps the task in a heap event,
 * which the queue then owns, and customEvent() runs it on the Scheduler's thread.
 */
#include "core/Scheduler.h"

#include <QCoreApplication>

TaskEvent::TaskEvent(Task task)
    : QEvent(TaskEventType)
    , m_task(std::move(task))
{
}

void TaskEvent::run()
{
    m_task();
}

Scheduler::Scheduler(QObject* parent)
    : QObject(parent)
{
}

void Scheduler::schedule(Task task)
{
    QCoreApplication::postEvent(this, new TaskEvent(std::move(task)), Qt::NormalEventPriority);
}

void Scheduler::customEvent(QEvent* event)
{
    if (!event || event->type() != TaskEvent::TaskEventType)
        return;
    static_cast<TaskEvent*>(event)->run();
    event->accept();
}
