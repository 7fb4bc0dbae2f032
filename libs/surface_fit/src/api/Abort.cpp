/*
 * Polls a flag owned by the host and latches a hit, so aborted() stays true even if the host
 * clears its flag; setting the pointer again resets the latch.
 */
#include <surface_fit/surface_fit.h>

#include "api/MessageWriter.h"

namespace surface_fit {

namespace {
bool* _pointer_to_abort_flag = nullptr;
bool _aborted = false;
} // namespace

void set_pointer_to_abort_flag(bool* flag)
{
    _pointer_to_abort_flag = flag;
    _aborted = false;
}

bool aborted() { return _aborted; }

bool check_abort_flag()
{
    // The host writes its flag from any thread.
    if (_pointer_to_abort_flag && __atomic_load_n(_pointer_to_abort_flag, __ATOMIC_RELAXED))
    {
        messageWriter("Aborting surface fit\n");
        _aborted = true;
        return true;
    }
    return false;
}

} // namespace surface_fit
