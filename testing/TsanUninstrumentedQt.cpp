// Linked into the Qt-threaded tests of the thread pass (the share tests).
// Qt, D-Bus and GLib are not built for the thread sanitizer, so the ordering
// their locks give is out of its sight: Qt's mutexes sleep on futexes and its
// read-write locks spin in Qt's own code, so every object handed between
// threads under them reads as a race. These measures make such tests mean
// something without hiding our own accesses:
// - Our code's calls to QMutex, QReadWriteLock and QWaitCondition go through
//   the wrappers below, which tell the sanitizer what each lock orders
//   (acquire after taking it, release before giving it up; a wait gives it up
//   and takes it again), then call Qt's own function.
// - Functors run on another thread through QMetaObject::invokeMethod are
//   wrapped so that what the caller did before is ordered before the call and,
//   for a blocking call, what the call did is ordered before the caller goes
//   on (Qt's event queue and semaphore would say so, unseen).
// - Accesses that an uninstrumented library makes through the calls the
//   sanitizer intercepts (malloc, free, memcpy, memcmp...) are not checked
//   (ignore_noninstrumented_modules): Qt hands objects between its threads
//   (event queues, D-Bus and pool threads) under locks that no wrapper can
//   reach. Locks those libraries take through pthread still count, and every
//   access of our own code is checked as before.
// TSAN_OPTIONS from the environment add to these defaults.
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdlib>

extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}

namespace {
template <typename F> F qtFunction(const char* symbol)
{
    void* f = dlsym(RTLD_NEXT, symbol);
    if (!f)
        std::abort(); // a Qt without this function: the wrappers no longer fit it
    return reinterpret_cast<F>(f);
}
} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtFunction<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtFunction<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = qtFunction<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}

void QReadWriteLock::lockForRead()
{
    static const auto real = qtFunction<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock11lockForReadEv");
    real(this);
    __tsan_acquire(this);
}

void QReadWriteLock::lockForWrite()
{
    static const auto real = qtFunction<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock12lockForWriteEv");
    real(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForRead()
{
    static const auto real = qtFunction<bool (*)(QReadWriteLock*)>("_ZN14QReadWriteLock14tryLockForReadEv");
    const bool locked = real(this);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    static const auto real = qtFunction<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite()
{
    static const auto real = qtFunction<bool (*)(QReadWriteLock*)>("_ZN14QReadWriteLock15tryLockForWriteEv");
    const bool locked = real(this);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    static const auto real = qtFunction<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

// Readers release too: what a reader did is ordered before the next writer.
void QReadWriteLock::unlock()
{
    static const auto real = qtFunction<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock6unlockEv");
    __tsan_release(this);
    real(this);
}

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    static const auto real =
        qtFunction<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    static const auto real = qtFunction<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}

namespace {
class OrderedSlot : public QtPrivate::QSlotObjectBase
{
public:
    // `done`: where a blocking caller waits for the call's order, else null.
    OrderedSlot(QtPrivate::QSlotObjectBase* inner, void* done)
        : QSlotObjectBase(&OrderedSlot::impl), m_inner(inner), m_done(done)
    {
    }

private:
    static void impl(int which, QSlotObjectBase* base, QObject* receiver, void** args, bool* ret)
    {
        auto* self = static_cast<OrderedSlot*>(base);
        switch (which) {
        case Destroy:
            self->m_inner->destroyIfLastRef();
            delete self;
            break;
        case Call:
            __tsan_acquire(self); // before reading any member
            self->m_inner->call(receiver, args);
            if (self->m_done)
                __tsan_release(self->m_done);
            break;
        case Compare:
            *ret = self->m_inner->compare(args);
            break;
        }
    }

    QtPrivate::QSlotObjectBase* m_inner;
    void* m_done;
};
} // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    static const auto real =
        qtFunction<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
            "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    // The slot object orders the caller's past before the call; a blocking
    // call returns after the slot ran, so a token on this stack carries the
    // call's order back.
    char done = 0;
    const bool blocking = type == Qt::BlockingQueuedConnection;
    auto* wrapped = new OrderedSlot(slot, blocking ? &done : nullptr);
    __tsan_release(wrapped);
    const bool invoked = real(object, wrapped, type, ret);
    if (blocking)
        __tsan_acquire(&done);
    return invoked;
}
