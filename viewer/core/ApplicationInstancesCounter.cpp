#include "core/ApplicationInstancesCounter.h"

#include <QCheckBox>
#include <QDebug>
#include <QMessageBox>
#include <QMutex>
#include <QSharedMemory>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QFile>

#include <algorithm>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "core/Core.h"

// Shared by the counter and its counting task, so the task never touches a
// destroyed counter. `mutex` guards the fields below it within this process;
// the segment's own lock serialises the viewer processes.
struct ApplicationInstancesCounter::State
{
    QSharedMemory memory{QString::fromLatin1(ApplicationInstancesCounter::Key)};
    QMutex mutex;
    int count = 0;
    bool showWarning = true;
    bool counted = false;     // this viewer is included in the segment's count
    bool ownerGone = false;   // the counter was destroyed

    bool attach();
    bool create();
    void increment();
    void decrement();
    // Segment access; the caller holds the segment's lock.
    void read();
    void write();
};

namespace {

struct Segment
{
    qint32 count;
    bool showWarning;
};

Segment readSegment(const QSharedMemory& memory)
{
    const auto* data = static_cast<const char*>(memory.constData());
    Segment s{};
    std::memcpy(&s.count, data, sizeof(qint32));
    s.showWarning = data[4] != 0;
    return s;
}

// Processes attached to the segment, -1 when that cannot be read. Every running
// viewer stays attached, while a viewer that was killed or crashed leaves its
// count behind without its attachment. Qt keys its System V segments by
// ftok(native key, 'Q').
int attachedProcesses(const QSharedMemory& memory)
{
    const key_t key = ftok(QFile::encodeName(memory.nativeKey()).constData(), 'Q');
    if (key == -1)
        return -1;
    const int id = shmget(key, 0, 0);
    shmid_ds info{};
    if (id == -1 || shmctl(id, IPC_STAT, &info) == -1)
        return -1;
    return static_cast<int>(info.shm_nattch);
}

// The segment's count of running viewers other than this one (which is
// attached), without counts left by viewers that are gone.
int othersRunning(const QSharedMemory& memory, const Segment& s, bool selfCounted)
{
    int others = s.count - (selfCounted ? 1 : 0);
    const int attached = attachedProcesses(memory);
    if (attached > 0)
        others = std::min(others, attached - 1);
    return std::max(others, 0);
}

void writeSegment(QSharedMemory& memory, qint32 count, bool showWarning)
{
    auto* data = static_cast<char*>(memory.data());
    std::memcpy(data, &count, sizeof(qint32));
    data[4] = showWarning ? 1 : 0;
}

} // namespace

void ApplicationInstancesCounter::State::read()
{
    const Segment s = readSegment(memory);
    count = s.count;
    showWarning = s.showWarning;
}

void ApplicationInstancesCounter::State::write()
{
    writeSegment(memory, count, showWarning);
}

bool ApplicationInstancesCounter::State::attach()
{
    if (memory.attach(QSharedMemory::ReadWrite)) {
        // A segment too small for the counter's fields is not ours to use.
        if (memory.size() >= SegmentSize)
            return true;
        memory.detach();
        qDebug() << "attach" << " Fail to increment instances count: Fail to attach to shared memory: "
                 << QStringLiteral("segment too small");
        return false;
    }
    if (memory.error() != QSharedMemory::NotFound)
        qDebug() << "attach" << " Fail to increment instances count: Fail to attach to shared memory: "
                 << memory.errorString();
    return false;
}

bool ApplicationInstancesCounter::State::create()
{
    if (!memory.create(SegmentSize, QSharedMemory::ReadWrite)) {
        qDebug() << "create" << " Fail to increment instances count: Fail to create shared memory: "
                 << memory.errorString();
        return false;
    }
    if (!memory.lock()) {
        memory.detach();
        return false;
    }
    writeSegment(memory, 0, true);
    memory.unlock();
    return true;
}

void ApplicationInstancesCounter::State::increment()
{
    // Another viewer may create the segment between a failed attach and our
    // create; attach once more in that case.
    if (!attach() && !create() && !attach())
        return;

    if (!memory.lock()) {
        memory.detach();
        return;
    }
    Segment seen = readSegment(memory);
    memory.unlock();

    bool warn = seen.showWarning;
    if (warn && othersRunning(memory, seen, false) >= WarningThreshold) {
        if (CCore* c = core()) {
            bool answer = true;
            if (c->ExecuteInMainThreadAndWait([&answer]() { answer = askShowWarningAgain(); }))
                warn = answer;
        }
    }

    QMutexLocker lock(&mutex);
    if (ownerGone) {
        // The window closed while we waited: never count this viewer.
        memory.detach();
        return;
    }
    if (!memory.lock()) {
        memory.detach();
        return;
    }
    const Segment now = readSegment(memory);
    count = othersRunning(memory, now, false) + 1;
    showWarning = warn;
    writeSegment(memory, count, showWarning);
    memory.unlock();
    counted = true;
}

void ApplicationInstancesCounter::State::decrement()
{
    QMutexLocker lock(&mutex);
    ownerGone = true;
    if (!counted) // the counting task owns the segment until it has counted
        return;
    counted = false;
    if (!memory.lock()) {
        memory.detach();
        return;
    }
    const Segment s = readSegment(memory);
    count = othersRunning(memory, s, true);
    showWarning = s.showWarning;
    writeSegment(memory, count, showWarning);
    memory.unlock();
    memory.detach();
}

ApplicationInstancesCounter::ApplicationInstancesCounter(QObject* parent)
    : QObject(parent)
    , m_state(std::make_shared<State>())
{
    std::shared_ptr<State> state = m_state;
    m_task = QtConcurrent::run(QThreadPool::globalInstance(), [state]() { state->increment(); });
}

ApplicationInstancesCounter::~ApplicationInstancesCounter()
{
    m_state->decrement();
}

int ApplicationInstancesCounter::count() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->count;
}

bool ApplicationInstancesCounter::showWarning() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->showWarning;
}

bool ApplicationInstancesCounter::askShowWarningAgain()
{
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("Looks like you have many QIV Viewers running, this can slow down your PC."));
    box.setStandardButtons(QMessageBox::Ok);
    auto* check = new QCheckBox(tr("Do not show this message again"));
    box.setCheckBox(check);
    box.exec();
    return !check->isChecked();
}
