/*
 * Sorts an array of indices by float keys and leaves the keys in place. Fewer than 32 keys go
 * through an insertion sort, larger sets through a byte-wise radix sort over integer copies of the
 * keys. Both start from the order left by the previous sort while m_validRanks is set, so ties
 * follow that order.
 */
#include "RankSort.h"

namespace atlasgen {
namespace internal {

void RankSort::sort(const float* keys, u32 count) {
  if (!keys || count == 0) return;
  if (count != m_keyCount) {
    m_ranks.resize(count);
    m_ranks2.resize(count);
    m_keyCount = count;
    // An order for another count could miss indices or hold ones out of range, so both sorts must
    // start from 0, 1, 2 and so on.
    m_validRanks = false;
  }
  if (count < 32) {
    insertionSort(keys, count);
  } else {
    // Order-preserving unsigned view of the float bit patterns (the caller's keys stay untouched).
    m_bits.resize(count);
    u32* bits = m_bits.data();
    for (u32 i = 0; i < count; i++) {
      u32 v;
      std::memcpy(&v, &keys[i], 4);
      // Flipping negatives makes larger magnitudes sort lower: -2 becomes 0x3FFFFFFF, -1 becomes
      // 0x407FFFFF and 1 becomes 0xBF800000.
      bits[i] = (v & 0x80000000u) ? ~v : (v | 0x80000000u);
    }
    radixSort(bits, count);
  }
  m_validRanks = true;
}

void RankSort::insertionSort(const float* keys, u32 count) {
  u32* r = m_ranks.data();
  if (!m_validRanks) {
    for (u32 i = 0; i < count; i++) r[i] = i;
  }
  for (u32 i = 1; i < count; i++) {
    const u32 rank = r[i];
    const float key = keys[rank];
    u32 j = i;
    // The strict comparison stops at an equal key, which keeps ties in their starting order.
    while (j > 0 && keys[r[j - 1]] > key) {
      r[j] = r[j - 1];
      j--;
    }
    r[j] = rank;
  }
}

void RankSort::radixSort(u32* keys, u32 count) {
  u32 histogram[4][256];
  std::memset(histogram, 0, sizeof(histogram));
  for (u32 i = 0; i < count; i++) {
    const u32 v = keys[i];
    histogram[0][v & 0xFF]++;
    histogram[1][(v >> 8) & 0xFF]++;
    histogram[2][(v >> 16) & 0xFF]++;
    histogram[3][(v >> 24) & 0xFF]++;
  }
  bool anyPass = false;
  for (u32 pass = 0; pass < 4; pass++) {
    const u32 shift = pass * 8;
    const u32* h = histogram[pass];
    // Every key has the same byte value: nothing to scatter.
    const u32 firstByte = (keys[0] >> shift) & 0xFF;
    if (h[firstByte] == count) continue;
    u32 offsets[256];
    offsets[0] = 0;
    // Counts of 3, 2 and 4 give start offsets 0, 3 and 5.
    for (u32 b = 1; b < 256; b++) offsets[b] = offsets[b - 1] + h[b - 1];
    u32* out = m_ranks2.data();
    // Without an earlier order the first scatter takes indices in key order; later passes must
    // read m_ranks to keep the order of the lower bytes.
    if (!m_validRanks) {
      for (u32 i = 0; i < count; i++) out[offsets[(keys[i] >> shift) & 0xFF]++] = i;
    } else {
      const u32* in = m_ranks.data();
      for (u32 i = 0; i < count; i++) {
        const u32 id = in[i];
        out[offsets[(keys[id] >> shift) & 0xFF]++] = id;
      }
    }
    m_ranks.swap(m_ranks2);
    m_validRanks = true;
    anyPass = true;
  }
  // All keys have identical bits and no order exists yet, so the ranks still need filling.
  if (!anyPass && !m_validRanks) {
    for (u32 i = 0; i < count; i++) m_ranks[i] = i;
  }
}

}  // namespace internal
}  // namespace atlasgen
