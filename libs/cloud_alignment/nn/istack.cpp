// Growable stack of ints.
#include "nn_internal.h"

#include <cstdlib>
#include <stdexcept>

extern "C" {

istack* istack_create(void) {
    istack* s = static_cast<istack*>(nn_internal::checked_malloc(sizeof(istack)));
    // A failed array allocation would otherwise leak the header.
    try {
        s->entries = nn_internal::alloc_array<int>(50);
    } catch (...) {
        std::free(s);
        throw;
    }
    s->nentries = 0;
    s->capacity = 50;
    return s;
}

void istack_destroy(istack* s) {
    if (s == nullptr)
        return;
    std::free(s->entries);
    std::free(s);
}

// Keeps the allocated array and its capacity for reuse.
void istack_reset(istack* s) { s->nentries = 0; }

int istack_contains(istack* s, int v) {
    for (int i = 0; i < s->nentries; ++i)
        if (s->entries[i] == v)
            return 1;
    return 0;
}

void istack_push(istack* s, int v) {
    if (s->nentries == s->capacity) {
        // Refuses growth before doubling could overflow int. Otherwise a full stack of 50 grows to
        // 100.
        if (s->nentries > INT32_MAX / 2)
            throw std::bad_alloc();
        const int capacity = s->nentries * 2;
        // Growth may move the array, so pointers taken earlier from istack_getentries must be
        // fetched again. capacity is updated only once the new array is in place.
        s->entries = nn_internal::realloc_array(s->entries, static_cast<std::size_t>(capacity));
        s->capacity = capacity;
    }
    s->entries[s->nentries++] = v;
}

int istack_pop(istack* s) {
    if (s->nentries <= 0)
        throw std::runtime_error("istack_pop: empty stack");
    return s->entries[--s->nentries];
}

int istack_getnentries(istack* s) { return s->nentries; }

// Entries run from oldest to newest; only the first nentries are meaningful.
int* istack_getentries(istack* s) { return s->entries; }

} // extern "C"
