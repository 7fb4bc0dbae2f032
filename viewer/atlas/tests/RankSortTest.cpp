// Rank sort against std::stable_sort, and the growable array and hash lookup it builds on.
#include "RankSort.h"

#include "AtlasCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

using namespace atlasgen::internal;

namespace {

// Copies the ranks, so a test can keep one order while it sorts again with the same sorter.
// `count` must not exceed the number of keys last sorted.
std::vector<u32> ranksOf(RankSort& sorter, u32 count) {
  const u32* r = sorter.ranks();
  return std::vector<u32>(r, r + count);
}

// Stable ascending order of `keys`, starting from `start`.
std::vector<u32> stableOrder(const std::vector<float>& keys, std::vector<u32> start) {
  // Ties keep their order in `start`, not their index order; this is how the expected result of a
  // second sort is built.
  std::stable_sort(start.begin(), start.end(), [&](u32 a, u32 b) { return keys[a] < keys[b]; });
  return start;
}

std::vector<u32> identity(u32 n) {
  std::vector<u32> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

}  // namespace

TEST(RankSort, Table) {
  struct Case {
    std::vector<float> keys;
    std::vector<u32> ranks;
  };
  // ranks[i] is the index of the i-th smallest key, not the position of key i. For {2, -1, 2} the
  // smallest is at index 1, then the equal keys follow as 0 and 2.
  const std::vector<Case> cases = {
      {{2.0f, -1.0f, 2.0f}, {1, 0, 2}},
      {{3.0f}, {0}},
      {{0.5f, 0.25f, -0.0f, 0.0f}, {2, 3, 1, 0}},
      {std::vector<float>(40, 7.0f), identity(40)},
  };
  for (const Case& c : cases) {
    RankSort sorter;
    std::vector<float> keys = c.keys;
    sorter.sort(keys.data(), u32(keys.size()));
    EXPECT_EQ(ranksOf(sorter, u32(keys.size())), c.ranks);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(RankSort, MatchesStableSortOnRandomKeys) {
  std::mt19937 rng(7);
  for (u32 n : {5u, 31u, 32u, 33u, 100u, 1000u, 5000u}) {
    for (int round = 0; round < 4; round++) {
      std::vector<float> keys(n);
      std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
      std::uniform_int_distribution<int> small(-3, 3);
      // Odd rounds draw from just seven values, -1.5 to 1.5 in steps of 0.5, so ties are frequent
      // and stability is tested. Even rounds spread the keys widely over both signs.
      for (auto& k : keys) k = round % 2 ? float(small(rng)) * 0.5f : wide(rng);
      const std::vector<float> copy = keys;
      RankSort sorter;
      sorter.sort(keys.data(), n);
      EXPECT_EQ(keys, copy);
      EXPECT_EQ(ranksOf(sorter, n), stableOrder(keys, identity(n))) << n;
    }
  }
}

TEST(RankSort, NextSortStartsFromThePreviousOrder) {
  // Equal keys of the second sort keep the order the first sort left, on both paths.
  std::mt19937 rng(11);
  for (u32 n : {20u, 300u}) {
    std::vector<float> first(n), second(n);
    for (u32 i = 0; i < n; i++) {
      first[i] = float(rng() % 1000);
      // Four distinct values give about 75 equal keys each at n = 300, so most of the final order
      // comes from the first sort.
      second[i] = float(rng() % 4);
    }
    RankSort sorter;
    sorter.sort(first.data(), n);
    const std::vector<u32> previous = ranksOf(sorter, n);
    sorter.sort(second.data(), n);
    EXPECT_EQ(ranksOf(sorter, n), stableOrder(second, previous)) << n;
  }
}

TEST(RankSort, NullKeysOrZeroCountKeepThePreviousRanks) {
  RankSort sorter;
  std::vector<float> keys = {3.0f, 1.0f, 2.0f};
  sorter.sort(keys.data(), 3);
  const std::vector<u32> before = ranksOf(sorter, 3);
  sorter.sort(nullptr, 3);
  sorter.sort(keys.data(), 0);
  EXPECT_EQ(ranksOf(sorter, 3), before);
}

TEST(RankSortDeathTest, RanksOfANewSorterAreInvalid) {
  // This style runs the death test in a freshly started process instead of continuing from a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankSort sorter;
  EXPECT_DEATH(sorter.ranks(), "m_validRanks");
}

TEST(Array, GrowsFromTheNewSizeAndStartsExact) {
  Array<u32> a;
  a.push_back(1);
  EXPECT_EQ(a.capacity(), 1u);  // first allocation exact
  for (u32 i = 2; i <= 1000; i++) {
    const u32 before = a.capacity();
    a.push_back(i);
    if (before < i) {
      // Growth adds a quarter to the size needed, in integer arithmetic: pushing the 4th element
      // gives 4 + 1 = 5, and the 6th then gives 6 + 1 = 7.
      EXPECT_EQ(a.capacity(), i + i / 4) << i;
    }
    ASSERT_GE(a.capacity(), a.size());
  }
  for (u32 i = 0; i < 1000; i++) EXPECT_EQ(a[i], i + 1);
  a.clear();
  // Allowed because clear left the size at 0; a capacity below the size is a contract violation.
  a.setArrayCapacity(0);
  EXPECT_EQ(a.capacity(), 0u);
}

TEST(ArrayDeathTest, ContractViolations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Array<u32> a;
  a.resize(3);
  EXPECT_DEATH(a[3], "index < m_base.size");
  EXPECT_DEATH(a.setArrayCapacity(2), "newCapacity >= size");
  a.reserve(10);
  // The argument refers to an element of the array itself. The check fires even though 10 reserved
  // slots mean that no reallocation is due.
  EXPECT_DEATH(a.push_back(a[1]), "value < buffer");
}

TEST(HashLookup, ChainsRunNewestFirst) {
  HashLookup<u32> lookup(4);
  const u32 first = lookup.add(7);
  lookup.add(9);
  const u32 third = lookup.add(7);
  EXPECT_EQ(lookup.get(7), third);
  EXPECT_EQ(lookup.getNext(7, third), first);
  // The oldest entry of a key ends its chain, and the entry for 9 must not appear in it.
  EXPECT_EQ(lookup.getNext(7, first), kNone);
  EXPECT_EQ(lookup.get(8), kNone);
  HashLookup<EdgeKey> edges(3);
  edges.add(EdgeKey{1, 2});
  EXPECT_NE(edges.get(EdgeKey{1, 2}), kNone);
  // The key is directed: an edge and its reverse are different entries.
  EXPECT_EQ(edges.get(EdgeKey{2, 1}), kNone);
}

TEST(HashLookupDeathTest, NeedsAnExpectedSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Construction with 0 is accepted; the check comes with the first add.
  HashLookup<u32> lookup(0);
  EXPECT_DEATH(lookup.add(1), "m_size > 0");
}

TEST(KissRandom, FollowsMarsagliasRecurrence) {
  // Independent 64-bit evaluation of the recurrence from the fixed seeds.
  uint64_t x = 123456789, y = 362436000, z = 521288629, c = 7654321;
  KissRandom random;
  for (int i = 0; i < 1000; i++) {
    x = (69069 * x + 12345) & 0xFFFFFFFFu;
    // The masks after left shifts stand in for 32-bit wrap-around. The right shift needs none, as
    // it cannot set higher bits.
    y ^= (y << 13) & 0xFFFFFFFFu;
    y ^= y >> 17;
    y ^= (y << 5) & 0xFFFFFFFFu;
    // The multiply-with-carry step: the low half becomes z and the high half the next carry. The
    // carry stays below the multiplier, so t fits in 64 bits.
    const uint64_t t = 698769069ull * z + c;
    c = t >> 32;
    z = t & 0xFFFFFFFFu;
    ASSERT_EQ(random.next(), u32((x + y + z) & 0xFFFFFFFFu)) << i;
  }
}
