// Chained hash table with a fixed number of buckets and pluggable keys.
#include "nn_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// One entry of a bucket's chain. The table owns the bucket and its key copy, both freed on delete
// or destroy, while data stays the caller's pointer and is never freed here. id takes
// insert_counter's value at the latest insert of the key.
struct ht_bucket {
    void* key;
    void* data;
    int id;
    ht_bucket* next;
};

namespace {

// The remainder picks the chain, so a hash of 10 in a table of 7 buckets lands in bucket 3.
// Casting size keeps the arithmetic unsigned, and ht_create's refusal of sizes below 1 rules out
// division by zero.
unsigned int bucket_of(hashtable* t, void* key) {
    return t->hash_key(key) % static_cast<unsigned int>(t->size);
}

// Bit halves of a double; -0.0 is taken as 0.0 so that equal keys hash alike.
void halves(double v, uint32_t* lo, uint32_t* hi) {
    // Both zeros compare equal, so this branch also catches -0.0 and clears its sign bit. Without
    // it the two could land in different buckets although d1_eq and d2_eq treat them as one key.
    if (v == 0.0)
        v = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    *lo = static_cast<uint32_t>(bits);
    *hi = static_cast<uint32_t>(bits >> 32);
}

// Suits keys of fixed size without inner pointers. N has to equal the byte size of the key that
// the paired equality and hash functions read.
template <std::size_t N> void* copy_bytes(void* key) {
    void* p = nn_internal::checked_malloc(N);
    std::memcpy(p, key, N);
    return p;
}

// ---- one double
int d1_eq(void* a, void* b) { return *static_cast<double*>(a) == *static_cast<double*>(b); }
unsigned int d1_hash(void* key) {
    uint32_t lo, hi;
    halves(*static_cast<double*>(key), &lo, &hi);
    return lo + hi;
}

// ---- two doubles
int d2_eq(void* a, void* b) {
    const double* x = static_cast<double*>(a);
    const double* y = static_cast<double*>(b);
    return x[0] == y[0] && x[1] == y[1];
}
// The differing weights make the order of the pair count, so (a, b) and (b, a) usually hash apart.
unsigned int d2_hash(void* key) {
    const double* v = static_cast<double*>(key);
    uint32_t xlo, xhi, ylo, yhi;
    halves(v[0], &xlo, &xhi);
    halves(v[1], &ylo, &yhi);
    return xlo + xhi + 3u * ylo + 7u * yhi;
}

// ---- string
void* str_cp(void* key) {
    // The extra byte takes in the terminator, which str_eq and str_hash need to find the end of
    // the stored copy.
    const std::size_t n = std::strlen(static_cast<char*>(key)) + 1;
    void* p = nn_internal::checked_malloc(n);
    std::memcpy(p, key, n);
    return p;
}
int str_eq(void* a, void* b) { return std::strcmp(static_cast<char*>(a), static_cast<char*>(b)) == 0; }
// Each character is mixed in by xor, then the sum is doubled modulo 2^32. For "ab", 97 gives 194,
// then 194 xor 98 is 160, giving 320. Going through signed char makes bytes above 127 hash alike
// whether or not plain char is signed.
unsigned int str_hash(void* key) {
    uint32_t h = 0;
    for (const char* c = static_cast<char*>(key); *c != '\0'; ++c)
        h = (h ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)))) * 2u;
    return h;
}

// ---- one int
int i1_eq(void* a, void* b) { return *static_cast<int32_t*>(a) == *static_cast<int32_t*>(b); }
unsigned int i1_hash(void* key) { return static_cast<uint32_t>(*static_cast<int32_t*>(key)); }

// ---- two ints
int i2_eq(void* a, void* b) {
    const int32_t* x = static_cast<int32_t*>(a);
    const int32_t* y = static_cast<int32_t*>(b);
    return x[0] == y[0] && x[1] == y[1];
}
// The second int is moved up 16 bits before adding, so {3, 2} gives 131072 + 3 = 131075. Unsigned
// arithmetic lets negative or large values wrap with a defined result.
unsigned int i2_hash(void* key) {
    const int32_t* v = static_cast<int32_t*>(key);
    return (static_cast<uint32_t>(v[1]) << 16) + static_cast<uint32_t>(v[0]);
}

// ---- int and two 16-bit values
struct i1s2_key {
    int32_t a;
    int16_t s;
    int16_t t;
};
// copy_bytes<8> copies this struct whole, so a change of size must fail the build here.
static_assert(sizeof(i1s2_key) == 8, "i1s2 key layout");
int i1s2_eq(void* a, void* b) {
    const i1s2_key* x = static_cast<i1s2_key*>(a);
    const i1s2_key* y = static_cast<i1s2_key*>(b);
    return x->a == y->a && x->s == y->s && x->t == y->t;
}
// Casting through uint16_t stops sign extension: s = -1 adds 0xFFFF << 16, not a value with all
// upper bits set. Only the low byte of t survives the shift by 24; i1s2_eq still compares it in
// full.
unsigned int i1s2_hash(void* key) {
    const i1s2_key* k = static_cast<i1s2_key*>(key);
    return static_cast<uint32_t>(k->a) + (static_cast<uint32_t>(static_cast<uint16_t>(k->s)) << 16) +
           (static_cast<uint32_t>(static_cast<uint16_t>(k->t)) << 24);
}

// ---- four 16-bit values
int s4_eq(void* a, void* b) {
    const int16_t* x = static_cast<int16_t*>(a);
    const int16_t* y = static_cast<int16_t*>(b);
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}
// Neighbouring values overlap by 8 bits, so {1, 2, 0, 0} gives 1 + 512 = 513. Different keys may
// share a hash, and s4_eq settles those cases.
unsigned int s4_hash(void* key) {
    const uint16_t* s = static_cast<uint16_t*>(key);
    return static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[1]) << 8) + (static_cast<uint32_t>(s[2]) << 16) +
           (static_cast<uint32_t>(s[3]) << 24);
}

} // namespace

extern "C" {

// The three callbacks must agree: keys that eq calls equal need the same hash, and cp must return
// memory that std::free can release. A size below 1 yields null, whereas failed allocation throws
// through fail_check.
hashtable* ht_create(int size, ht_keycp cp, ht_keyeq eq, ht_key2hash hash) {
    if (size <= 0)
        return nullptr;
    hashtable* table = static_cast<hashtable*>(std::malloc(sizeof(hashtable)));
    if (table == nullptr)
        nn_internal::fail_check("table != NULL");
    // Zeroed slots serve as empty chains. The bucket count never changes afterwards, so chains
    // simply lengthen as entries are added.
    table->table = static_cast<ht_bucket**>(std::calloc(static_cast<std::size_t>(size), sizeof(ht_bucket*)));
    if (table->table == nullptr) {
        std::free(table);
        nn_internal::fail_check("table->table != NULL");
    }
    table->size = size;
    table->nentries = 0;
    table->insert_counter = 0;
    table->nfilled = 0;
    table->copy_key = cp;
    table->keys_equal = eq;
    table->hash_key = hash;
    return table;
}

hashtable* ht_create_d1(int size) { return ht_create(size, copy_bytes<8>, d1_eq, d1_hash); }
hashtable* ht_create_d2(int size) { return ht_create(size, copy_bytes<16>, d2_eq, d2_hash); }
hashtable* ht_create_str(int size) { return ht_create(size, str_cp, str_eq, str_hash); }
hashtable* ht_create_i1(int size) { return ht_create(size, copy_bytes<4>, i1_eq, i1_hash); }
hashtable* ht_create_i2(int size) { return ht_create(size, copy_bytes<8>, i2_eq, i2_hash); }
hashtable* ht_create_i1s2(int size) { return ht_create(size, copy_bytes<8>, i1s2_eq, i1s2_hash); }
hashtable* ht_create_s4(int size) { return ht_create(size, copy_bytes<8>, s4_eq, s4_hash); }

void ht_destroy(hashtable* table) {
    if (table == nullptr)
        return;
    for (int i = 0; i < table->size; ++i) {
        ht_bucket* b = table->table[i];
        while (b != nullptr) {
            // The link is read before the bucket holding it is freed.
            ht_bucket* next = b->next;
            std::free(b->key);
            std::free(b);
            b = next;
        }
    }
    std::free(table->table);
    std::free(table);
}

// Returns the data it replaced, or null for a new key; a stored null pointer looks the same as a
// new key. Replacing keeps the existing key copy and both entry counts but gives the entry a fresh
// id.
void* ht_insert(hashtable* table, void* key, void* data) {
    const unsigned int val = bucket_of(table, key);
    for (ht_bucket* b = table->table[val]; b != nullptr; b = b->next) {
        if (table->keys_equal(key, b->key)) {
            void* old = b->data;
            b->data = data;
            b->id = table->insert_counter++;
            return old;
        }
    }

    ht_bucket* bucket = static_cast<ht_bucket*>(std::malloc(sizeof(ht_bucket)));
    if (bucket == nullptr)
        nn_internal::fail_check("bucket != NULL");
    // The key is copied before the table is touched, so a throwing copy leaves chains and counters
    // as they were and only the new bucket needs freeing.
    try {
        bucket->key = table->copy_key(key);
    } catch (...) {
        std::free(bucket);
        throw;
    }
    bucket->data = data;
    bucket->id = table->insert_counter++;
    // New entries go to the head of the chain. A null next means the chain was empty, so one more
    // bucket counts as filled.
    bucket->next = table->table[val];
    if (bucket->next == nullptr)
        table->nfilled++;
    table->table[val] = bucket;
    table->nentries++;
    return nullptr;
}

void* ht_find(hashtable* table, void* key) {
    for (ht_bucket* b = table->table[bucket_of(table, key)]; b != nullptr; b = b->next)
        if (table->keys_equal(key, b->key))
            return b->data;
    return nullptr;
}

// Ids start at 0, which leaves -1 free to mean that the key is absent.
int ht_findid(hashtable* table, void* key) {
    for (ht_bucket* b = table->table[bucket_of(table, key)]; b != nullptr; b = b->next)
        if (table->keys_equal(key, b->key))
            return b->id;
    return -1;
}

// Hands the data pointer back to the caller after freeing the entry and its key copy. Null means
// either no match or stored null data.
void* ht_delete(hashtable* table, void* key) {
    const unsigned int val = bucket_of(table, key);
    ht_bucket* prev = nullptr;
    for (ht_bucket* b = table->table[val]; b != nullptr; prev = b, b = b->next) {
        if (!table->keys_equal(key, b->key))
            continue;
        void* data = b->data;
        if (prev == nullptr)
            table->table[val] = b->next;
        else
            prev->next = b->next;
        std::free(b->key);
        std::free(b);
        table->nentries--;
        // Checked after unlinking, so nfilled drops only when the last entry of this chain has
        // gone.
        if (table->table[val] == nullptr)
            table->nfilled--;
        return data;
    }
    return nullptr;
}

// Visits buckets by index and each chain from newest to oldest, not in insertion order. func must
// not delete the entry being visited, because its next link is read after the call.
void ht_process(hashtable* table, ht_process_fn func) {
    for (int i = 0; i < table->size; ++i)
        for (ht_bucket* b = table->table[i]; b != nullptr; b = b->next)
            func(b->data);
}

int ht_getnentries(hashtable* table) { return table->nentries; }
int ht_getsize(hashtable* table) { return table->size; }
int ht_getnfilled(hashtable* table) { return table->nfilled; }

} // extern "C"
