// Float key sorter that yields an index order and reuses the order of its previous sort.
#pragma once

#include "AtlasCommon.h"

namespace atlasgen {
namespace internal {

class RankSort {
 public:
  // Sorts `count` keys ascending; equal keys keep their starting order. The keys are left as they
  // are. Null keys or a count of 0 change nothing.
  void sort(const float* keys, u32 count);
  // Entry k is the index of the key that comes k-th in ascending order.
  const u32* ranks() const {
    ATLAS_ASSERT_AS(m_validRanks, "ranks", "m_validRanks");
    return m_ranks.data();
  }
  bool validRanks() const { return m_validRanks; }
  void reset() {
    m_keyCount = 0;
    m_ranks.clear();
    m_ranks2.clear();
    m_validRanks = false;
  }

 private:
  void insertionSort(const float* keys, u32 count);
  void radixSort(u32* keys, u32 count);

  u32 m_keyCount = 0;
  Array<u32> m_ranks;
  Array<u32> m_ranks2;
  Array<u32> m_bits;
  bool m_validRanks = false;
};

}  // namespace internal
}  // namespace atlasgen
