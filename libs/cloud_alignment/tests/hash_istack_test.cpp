// Hash table and integer stack.
#include "cloud_alignment/nn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

using TablePtr = std::unique_ptr<hashtable, decltype(&ht_destroy)>;

// The bits are copied with memcpy because reading a double through an integer pointer would break
// the aliasing rules. The cast then keeps the value modulo 2^32, which is the low word.
uint32_t lo(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return static_cast<uint32_t>(b);
}
uint32_t hi(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return static_cast<uint32_t>(b >> 32);
}

} // namespace

TEST(HashTable, CreateRejectsNonPositiveSizes) {
    EXPECT_EQ(ht_create_i1(0), nullptr);
    EXPECT_EQ(ht_create_d2(-3), nullptr);
    ht_destroy(nullptr);
}

// Each key kind runs through the same life cycle: hash, insert, find, find the id, delete, and two
// lookups that must miss.
TEST(HashTable, HashFunctionsOfTheKeyKinds) {
    struct Case {
        const char* name;
        hashtable* (*create)(int);
        void* key;
        uint32_t expected;
    };
    double d1 = 3.75;
    double d2[2] = {-1.25, 1e10};
    // The literal is split because a hex escape takes every hex digit that follows, so "\xffb"
    // would be read as one oversized character.
    char str[] = "a\xff" "b";
    int32_t i1 = -5;
    int32_t i2[2] = {7, 3};
    struct {
        int32_t a;
        int16_t s, t;
    } i1s2 = {100, -1, 2};
    int16_t s4[4] = {1, 2, -3, 4};

    uint32_t hstr = 0;
    // Characters are sign-extended before the xor, so 0xff enters as 0xffffffff. The string gives
    // 0xc2 after 'a', 0xfffffe7a after 0xff and 0xfffffc30 after 'b'.
    for (const char* c = str; *c; ++c)
        hstr = (hstr ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)))) * 2u;

    // The sums are unsigned and wrap modulo 2^32. For s4, -3 enters as 0xfffd and the total wraps
    // to 0x03fd0201.
    const Case cases[] = {
        {"d1", ht_create_d1, &d1, lo(d1) + hi(d1)},
        {"d2", ht_create_d2, d2, lo(d2[0]) + hi(d2[0]) + 3u * lo(d2[1]) + 7u * hi(d2[1])},
        {"str", ht_create_str, str, hstr},
        {"i1", ht_create_i1, &i1, static_cast<uint32_t>(-5)},
        {"i2", ht_create_i2, i2, (3u << 16) + 7u},
        {"i1s2", ht_create_i1s2, &i1s2, 100u + (0xffffu << 16) + (2u << 24)},
        {"s4", ht_create_s4, s4, 1u + (2u << 8) + (0xfffdu << 16) + (4u << 24)},
    };
    for (const auto& c : cases) {
        TablePtr t(c.create(17), &ht_destroy);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->hash_key(c.key), c.expected) << c.name;
        int data = 1;
        // Insertion returns the data it displaced, so null here means the key was new.
        EXPECT_EQ(ht_insert(t.get(), c.key, &data), nullptr) << c.name;
        EXPECT_EQ(ht_find(t.get(), c.key), &data) << c.name;
        EXPECT_EQ(ht_findid(t.get(), c.key), 0) << c.name;
        EXPECT_EQ(ht_delete(t.get(), c.key), &data) << c.name;
        EXPECT_EQ(ht_find(t.get(), c.key), nullptr) << c.name;
        EXPECT_EQ(ht_findid(t.get(), c.key), -1) << c.name;
    }
}

// Ids follow insertions, not entries: key gets 0, other gets 1, and inserting key again gives it
// 2. The counter therefore reaches 3 while only two entries remain.
TEST(HashTable, ReinsertionReplacesDataAndRenumbers) {
    TablePtr t(ht_create_i2(10), &ht_destroy);
    int key[2] = {4, 5};
    int a = 1, b = 2;
    EXPECT_EQ(ht_insert(t.get(), key, &a), nullptr);
    int other[2] = {9, 9};
    ht_insert(t.get(), other, &a);
    EXPECT_EQ(ht_insert(t.get(), key, &b), &a);
    EXPECT_EQ(ht_getnentries(t.get()), 2);
    EXPECT_EQ(ht_findid(t.get(), key), 2);
    EXPECT_EQ(t->insert_counter, 3);
    EXPECT_EQ(ht_find(t.get(), key), &b);
    EXPECT_EQ(ht_getsize(t.get()), 10);
}

TEST(HashTable, SignedZeroIsOneKeyAndNaNIsNeverFound) {
    TablePtr t(ht_create_d2(101), &ht_destroy);
    double pz[2] = {0.0, 1.0}, nz[2] = {-0.0, 1.0};
    int a = 1, b = 2;
    ht_insert(t.get(), pz, &a);
    EXPECT_EQ(ht_find(t.get(), nz), &a);
    EXPECT_EQ(ht_insert(t.get(), nz, &b), &a);
    EXPECT_EQ(ht_getnentries(t.get()), 1);

    TablePtr t1(ht_create_d1(7), &ht_destroy);
    double zero = 0.0, minus_zero = -0.0, nan = NAN;
    // The two zeros compare equal but differ in the sign bit, so a plain sum of their words would
    // give 0 and 0x80000000. Equal keys need equal hashes, or a lookup could search the wrong
    // bucket.
    EXPECT_EQ(t1->hash_key(&zero), t1->hash_key(&minus_zero));
    ht_insert(t1.get(), &nan, &a);
    // NaN is unequal even to itself, so the lookup misses although the entry is stored and
    // counted.
    EXPECT_EQ(ht_find(t1.get(), &nan), nullptr);
    EXPECT_EQ(ht_getnentries(t1.get()), 1);
}

TEST(HashTable, FilledBucketCountFollowsDeletes) {
    TablePtr t(ht_create_i1(4), &ht_destroy); // keys 1, 5, 9 share bucket 1
    int keys[] = {1, 5, 9, 2};
    // The values stay unset because only the addresses are stored and compared.
    int data[4];
    for (int i = 0; i < 4; ++i)
        ht_insert(t.get(), &keys[i], &data[i]);
    EXPECT_EQ(ht_getnfilled(t.get()), 2);
    EXPECT_EQ(ht_delete(t.get(), &keys[2]), &data[2]); // head of bucket 1 (newest first)
    EXPECT_EQ(ht_getnfilled(t.get()), 2);
    // Removing 1 and then 5 empties bucket 1, and only then does the filled count drop, leaving
    // key 2 in bucket 2.
    ht_delete(t.get(), &keys[0]);
    ht_delete(t.get(), &keys[1]);
    EXPECT_EQ(ht_getnfilled(t.get()), 1);
    EXPECT_EQ(ht_getnentries(t.get()), 1);
    int absent = 77;
    EXPECT_EQ(ht_delete(t.get(), &absent), nullptr);
}

TEST(HashTable, ProcessVisitsBucketsInOrderNewestFirst) {
    TablePtr t(ht_create_i1(4), &ht_destroy);
    // The vector is static so that the lambda can use it without a capture; a capturing lambda
    // would not convert to a plain function pointer. Being static, it must be cleared in case the
    // test runs again in the same process.
    static std::vector<int> seen;
    seen.clear();
    int keys[] = {1, 5, 2, 0};
    for (int& k : keys)
        ht_insert(t.get(), &k, &k);
    ht_process(t.get(), [](void* d) { seen.push_back(*static_cast<int*>(d)); });
    EXPECT_EQ(seen, (std::vector<int>{0, 5, 1, 2}));

    // free as the function: the data go, the entries stay until destruction.
    TablePtr owned(ht_create_str(3), &ht_destroy);
    char k1[] = "one", k2[] = "two";
    ht_insert(owned.get(), k1, std::malloc(16));
    ht_insert(owned.get(), k2, std::malloc(16));
    ht_process(owned.get(), std::free);
    // The two entries now hold dangling pointers, so their data must not be read again.
    EXPECT_EQ(ht_getnentries(owned.get()), 2);
}

TEST(IStack, PushPopGrowResetContains) {
    std::unique_ptr<istack, decltype(&istack_destroy)> s(istack_create(), &istack_destroy);
    EXPECT_EQ(s->capacity, 50);
    for (int i = 0; i < 51; ++i)
        istack_push(s.get(), i * 3);
    // The 51st push exceeds the first capacity of 50 and doubles it. The values are the multiples
    // of 3 from 0 to 150, so 151 is absent.
    EXPECT_EQ(s->capacity, 100);
    EXPECT_EQ(istack_getnentries(s.get()), 51);
    EXPECT_EQ(istack_getentries(s.get())[0], 0);
    EXPECT_EQ(istack_contains(s.get(), 150), 1);
    EXPECT_EQ(istack_contains(s.get(), 151), 0);
    EXPECT_EQ(istack_pop(s.get()), 150);
    EXPECT_EQ(istack_pop(s.get()), 147);
    istack_reset(s.get());
    EXPECT_EQ(istack_getnentries(s.get()), 0);
    EXPECT_EQ(s->capacity, 100);
    // 0 was the first value pushed, so this shows that the search stops at the entry count and
    // ignores what was stored before the reset.
    EXPECT_EQ(istack_contains(s.get(), 0), 0);
    EXPECT_THROW(istack_pop(s.get()), std::runtime_error);
    istack_destroy(nullptr);
}
