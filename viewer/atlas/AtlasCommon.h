// Shared building blocks of the atlas generator: memory and print hooks, assertions, growable arrays,
// bit sets, hash lookups, the random generator and small vector math.
#pragma once

#include "atlasgen.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace atlasgen {
namespace internal {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i32 = int32_t;
using i64 = int64_t;

// Marks the absence of an index, for example the end of a hash chain. A real index must stay below
// it.
constexpr u32 kNone = 0xFFFFFFFFu;
constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23
constexpr float kPi = 3.1415927f;
constexpr float kPi2 = 6.2831855f;

// ---- Hooks -------------------------------------------------------------------------------------

extern ReallocFunc g_realloc;
// May be null; freeMem then releases blocks through the realloc hook with size 0.
extern FreeFunc g_free;
extern PrintFunc g_print;
extern bool g_verbose;

// A null pointer allocates a new block. For a size above 0 the result is not null, because failure
// stops the process, so callers do not test it.
void* reallocMem(void* ptr, size_t size);
void freeMem(void* ptr);

[[noreturn]] void fatalAssert(const char* function, const char* file, int line, const char* expression);
void softCheckFailed(const char* expression, const char* file, int line);

// Broken invariants and contract violations stop the process through the platform's assertion report.
#define ATLAS_ASSERT(cond)                                                                 \
  do {                                                                                     \
    if (!(cond)) ::atlasgen::internal::fatalAssert(__func__, __FILE__, __LINE__, #cond);   \
  } while (0)
// Same, with the function name and expression text given explicitly.
#define ATLAS_ASSERT_AS(cond, function, text)                                              \
  do {                                                                                     \
    if (!(cond)) ::atlasgen::internal::fatalAssert(function, __FILE__, __LINE__, text);    \
  } while (0)
// Soft check: prints "\rASSERT: expr file line" through the print hook and carries on.
#define ATLAS_CHECK(cond)                                                                  \
  do {                                                                                     \
    if (!(cond)) ::atlasgen::internal::softCheckFailed(#cond, __FILE__, __LINE__);         \
  } while (0)

// The arguments are evaluated only when a print hook is set, so they must not carry side effects.
// The do-while wrapper makes the macro a single statement, usable in an if without braces.
#define ATLAS_PRINT(...)                                                                   \
  do {                                                                                     \
    if (::atlasgen::internal::g_print) ::atlasgen::internal::g_print(__VA_ARGS__);         \
  } while (0)
// Needs both a print hook and the verbose flag; otherwise the arguments are not evaluated.
#define ATLAS_VERBOSE(...)                                                                 \
  do {                                                                                     \
    if (::atlasgen::internal::g_print && ::atlasgen::internal::g_verbose)                  \
      ::atlasgen::internal::g_print(__VA_ARGS__);                                          \
  } while (0)

// Builds the object in memory from the allocation hook. It has to be released with deleteObject,
// because plain delete would pass the block to a different allocator.
template <typename T, typename... Args>
T* newObject(Args&&... args) {
  void* mem = reallocMem(nullptr, sizeof(T));
  return new (mem) T(std::forward<Args>(args)...);
}

// Runs the destructor before giving the memory back through the hook. Null is accepted.
template <typename T>
void deleteObject(T* object) {
  if (!object) return;
  object->~T();
  freeMem(object);
}

// ---- Growable array ----------------------------------------------------------------------------

// Elements in one block from the allocation hook. Only for trivially copyable element types.
template <typename T>
class Array {
  // Growing goes through realloc, and inserting and removing go through memmove. These move raw
  // bytes without calling constructors or destructors.
  static_assert(std::is_trivially_copyable<T>::value, "Array holds trivially copyable elements");

 public:
  Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  // The members start out empty, so the swap leaves the other array empty but usable.
  Array(Array&& other) noexcept { swap(other); }
  Array& operator=(Array&& other) noexcept {
    // Moving an array onto itself would otherwise destroy its contents first.
    if (this != &other) {
      destroy();
      swap(other);
    }
    return *this;
  }
  ~Array() { destroy(); }

  u32 size() const { return m_size; }
  u32 capacity() const { return m_capacity; }
  bool isEmpty() const { return m_size == 0; }
  T* data() { return m_buffer; }
  const T* data() const { return m_buffer; }
  T* begin() { return m_buffer; }
  T* end() { return m_buffer + m_size; }
  const T* begin() const { return m_buffer; }
  const T* end() const { return m_buffer + m_size; }

  T& operator[](u32 index) {
    // Checked on each access in all builds, since the assertion macro does not depend on NDEBUG.
    ATLAS_ASSERT_AS(index < m_size, "operator[]", "index < m_base.size");
    return m_buffer[index];
  }
  const T& operator[](u32 index) const {
    ATLAS_ASSERT_AS(index < m_size, "operator[]", "index < m_base.size");
    return m_buffer[index];
  }
  // On an empty array m_size - 1 wraps to 0xFFFFFFFF, which fails the index check instead of
  // reading outside the buffer.
  T& back() { return (*this)[m_size - 1]; }
  const T& back() const { return (*this)[m_size - 1]; }

  void push_back(const T& value) {
    const T* p = &value;
    // The value must not be an element of this array, because growing may move the buffer and
    // leave the reference dangling. std::less is used since it orders unrelated pointers reliably.
    ATLAS_ASSERT_AS(std::less<const T*>()(p, m_buffer) || !std::less<const T*>()(p, m_buffer + m_size),
                    "push_back", "value < buffer || value >= buffer + size");
    if (m_size == m_capacity) grow(m_size + 1);
    m_buffer[m_size++] = value;
  }
  void pop_back() {
    ATLAS_ASSERT(m_size > 0);
    m_size--;
  }
  // Keeps the buffer, so refilling up to the old capacity does not allocate. Use destroy to
  // release it.
  void clear() { m_size = 0; }

  // New elements are zero-filled.
  void resize(u32 newSize) {
    if (newSize > m_capacity) grow(newSize);
    // Also clears slots that held elements before an earlier clear or pop_back. Shrinking only
    // changes the size and keeps the capacity.
    if (newSize > m_size) std::memset((void*)(m_buffer + m_size), 0, sizeof(T) * (newSize - m_size));
    m_size = newSize;
  }
  void resize(u32 newSize, const T& value) {
    const u32 old = m_size;
    // The value is read after this call, which may move the buffer, so it must not refer to an
    // element of this array.
    resize(newSize);
    for (u32 i = old; i < newSize; i++) m_buffer[i] = value;
  }
  void fill(const T& value) {
    for (u32 i = 0; i < m_size; i++) m_buffer[i] = value;
  }
  // Allocates exactly n, without the spare quarter added by grow, and does nothing when the
  // capacity already suffices.
  void reserve(u32 n) {
    if (n > m_capacity) setArrayCapacity(n);
  }
  void setArrayCapacity(u32 newCapacity) {
    // Can also shrink the block, but not below the elements in use. A capacity of 0 releases it.
    ATLAS_ASSERT_AS(newCapacity >= m_size, "setArrayCapacity", "newCapacity >= size");
    if (newCapacity == 0) {
      if (m_buffer) freeMem(m_buffer);
      m_buffer = nullptr;
    } else {
      m_buffer = static_cast<T*>(reallocMem(m_buffer, sizeof(T) * size_t(newCapacity)));
    }
    m_capacity = newCapacity;
  }
  void destroy() {
    if (m_buffer) freeMem(m_buffer);
    m_buffer = nullptr;
    // Everything is back to the initial state, so the array can be filled again and a second call
    // does nothing.
    m_size = m_capacity = 0;
  }
  void copyFrom(const T* items, u32 count) {
    // The old contents are dropped, but the buffer is reused if large enough. The source must not
    // lie in this array. With a count of 0 it may be null.
    clear();
    resize(count);
    if (count) std::memcpy((void*)m_buffer, items, sizeof(T) * count);
  }
  void copyTo(Array& other) const { other.copyFrom(m_buffer, m_size); }
  void append(const T* items, u32 count) {
    const u32 old = m_size;
    // The buffer may move here before the items are copied, so they must not point into this
    // array.
    resize(m_size + count);
    if (count) std::memcpy((void*)(m_buffer + old), items, sizeof(T) * count);
  }
  void insertAt(u32 index, const T& value) {
    ATLAS_ASSERT(index <= m_size);
    // Copied first because the value may be an element of this array, and both the resize and the
    // shift below could move or overwrite it. An index equal to the size appends.
    const T copy = value;
    resize(m_size + 1);
    // The size has already grown by one, so the count is the old size minus the index. Inserting
    // at 1 into three elements moves two.
    std::memmove((void*)(m_buffer + index + 1), m_buffer + index, sizeof(T) * (m_size - 1 - index));
    m_buffer[index] = copy;
  }
  void removeAt(u32 index) {
    ATLAS_ASSERT(index < m_size);
    // Closes the gap and keeps the order of the rest; the cost grows with the number of elements
    // behind the index.
    std::memmove((void*)(m_buffer + index), m_buffer + index + 1, sizeof(T) * (m_size - 1 - index));
    m_size--;
  }
  void swap(Array& other) {
    std::swap(m_buffer, other.m_buffer);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
  }

 private:
  // A full array grows to the new size plus a quarter; the first allocation is exact.
  void grow(u32 newSize) {
    // Computed in 64 bits so the extra quarter cannot wrap. A full array of 100 that needs 101
    // gets 101 + 25 = 126; the result is capped at the largest u32.
    u64 capacity = newSize;
    if (m_capacity != 0) capacity += newSize / 4;
    if (capacity > 0xFFFFFFFFull) capacity = 0xFFFFFFFFull;
    setArrayCapacity(u32(capacity));
  }

  // Owned by this array and released through freeMem. Null while the capacity is 0.
  T* m_buffer = nullptr;
  u32 m_size = 0;
  u32 m_capacity = 0;
};

// ---- Bit set -----------------------------------------------------------------------------------

class BitArray {
 public:
  u32 size() const { return m_size; }
  void resize(u32 count) {
    m_size = count;
    // Rounds up to whole words, so 33 bits take two. New words start at zero, but words that
    // remain keep their bits, even those beyond a smaller size. Call clearAll when an empty set is
    // needed after a resize.
    m_words.resize((count + 31) / 32);
  }
  void clearAll() { m_words.fill(0); }
  bool get(u32 i) const {
    ATLAS_ASSERT(i < m_size);
    // The upper bits of i choose the word and the lower five the bit: 37 is bit 5 of word 1.
    return (m_words[i >> 5] & (1u << (i & 31))) != 0;
  }
  void set(u32 i) {
    ATLAS_ASSERT(i < m_size);
    m_words[i >> 5] |= 1u << (i & 31);
  }
  void unset(u32 i) {
    ATLAS_ASSERT(i < m_size);
    m_words[i >> 5] &= ~(1u << (i & 31));
  }

 private:
  u32 m_size = 0;
  Array<u32> m_words;
};

// ---- Hashing -----------------------------------------------------------------------------------

inline u32 sdbmHash(const void* data, u32 bytes, u32 h = 5381) {
  const u8* p = static_cast<const u8*>(data);
  // Wraps modulo 2^32 and depends on the byte order. The single byte 1 with the default start
  // gives 5381 * 65599 + 1 = 352988220. Passing an earlier result as h continues that hash over
  // more data.
  for (u32 i = 0; i < bytes; i++) h = h * 65599u + p[i];
  return h;
}

// A directed edge: (1, 2) and (2, 1) are different keys.
struct EdgeKey {
  u32 v0;
  u32 v1;
  bool operator==(const EdgeKey& o) const { return v0 == o.v0 && v1 == o.v1; }
};

template <typename Key>
struct HashOf {
  // Hashes the raw bytes, so keys that compare equal must also be identical in memory. Padding
  // bytes, or 0.0 against -0.0, would put equal keys into different slots.
  u32 operator()(const Key& key) const { return sdbmHash(&key, sizeof(Key)); }
};
template <>
struct HashOf<EdgeKey> {
  // Different edges can collide: (0, 32768) and (1, 0) both give 32768. The lookup compares whole
  // keys, so this costs time but not correctness.
  u32 operator()(const EdgeKey& key) const { return key.v0 * 32768u + key.v1; }
};
template <typename Key>
struct EqualOf {
  bool operator()(const Key& a, const Key& b) const { return a == b; }
};

// Chained hash lookup of keys to insertion indices. Equal keys may be inserted several times; a chain
// runs from the newest entry to the oldest.
template <typename Key, typename Hash = HashOf<Key>, typename Equal = EqualOf<Key>>
class HashLookup {
 public:
  // Only records the size; memory is taken by the first add.
  explicit HashLookup(u32 expectedSize = 0) : m_size(expectedSize) {}
  HashLookup(const HashLookup&) = delete;
  HashLookup& operator=(const HashLookup&) = delete;
  ~HashLookup() { destroy(); }

  void destroy() {
    if (m_slots) freeMem(m_slots);
    m_slots = nullptr;
    m_numSlots = 0;
    // The expected size is kept, so a later add allocates the table again with it.
    m_keys.destroy();
    m_next.destroy();
  }
  void clear() {
    destroy();
  }
  // Takes effect when the table is next allocated, that is at the first add after construction,
  // destroy or clear.
  void setExpectedSize(u32 size) { m_size = size; }
  u32 entryCount() const { return m_keys.size(); }
  const Key& keyAt(u32 entry) const { return m_keys[entry]; }

  u32 add(const Key& key) {
    if (!m_slots) alloc();
    const u32 slot = Hash()(key) % m_numSlots;
    m_keys.push_back(key);
    // The new entry points to the previous head of its slot and then becomes the head. Adding the
    // same key twice gives entries 0 and 1; get returns 1, getNext(1) returns 0, and the next call
    // returns kNone.
    m_next.push_back(m_slots[slot]);
    const u32 index = m_keys.size() - 1;
    m_slots[slot] = index;
    return index;
  }
  u32 get(const Key& key) const {
    // A lookup before the first add finds nothing and does not allocate.
    if (!m_slots) return kNone;
    return walk(m_slots[Hash()(key) % m_numSlots], key);
  }
  // Continues behind an entry returned earlier. Passing kNone as current fails the array's index
  // check, so stop once it comes back.
  u32 getNext(const Key& key, u32 current) const { return walk(m_next[current], key); }
  u32 getNext(u32 current) const { return walk(m_next[current], m_keys[current]); }

 private:
  u32 walk(u32 i, const Key& key) const {
    while (i != kNone) {
      // A slot's chain mixes different keys that share the slot, so each one is compared and the
      // others are skipped.
      if (Equal()(m_keys[i], key)) return i;
      i = m_next[i];
    }
    return kNone;
  }
  void alloc() {
    // An expected size has to be set before the first add.
    ATLAS_ASSERT_AS(m_size > 0, "alloc", "m_size > 0");
    // About 1.3 slots per expected key, so 10 keys get 13. The number of slots does not grow
    // later; more keys than expected still work but lengthen the chains.
    m_numSlots = u32(double(m_size) * 1.3);
    if (m_numSlots == 0) m_numSlots = 1;
    m_slots = static_cast<u32*>(reallocMem(nullptr, sizeof(u32) * size_t(m_numSlots)));
    for (u32 i = 0; i < m_numSlots; i++) m_slots[i] = kNone;
    m_keys.reserve(m_size);
    m_next.reserve(m_size);
  }

  // The expected number of keys, not the current one, which is entryCount.
  u32 m_size = 0;
  u32 m_numSlots = 0;
  // Newest entry of each slot, or kNone when the slot is empty.
  u32* m_slots = nullptr;
  Array<Key> m_keys;
  // Parallel to m_keys: the next older entry in the same slot, or kNone at the end.
  Array<u32> m_next;
};

// ---- Random ------------------------------------------------------------------------------------

// Marsaglia's KISS generator with fixed seeds.
class KissRandom {
 public:
  KissRandom() { reset(); }
  // After a reset the same sequence comes again, so code that draws from a fresh generator gives
  // repeatable results.
  void reset() {
    x = 123456789;
    y = 362436000;
    z = 521288629;
    c = 7654321;
  }
  u32 next() {
    x = 69069u * x + 12345u;
    // A xorshift step. Its state must not be zero, since zero would map to itself; the seed is not
    // zero.
    y ^= (y << 13);
    y ^= (y >> 17);
    y ^= (y << 5);
    // A multiply-with-carry step, which needs the full 64-bit product: the low half becomes the
    // new z and the high half the carry for the next call.
    const u64 t = 698769069ull * z + c;
    c = u32(t >> 32);
    z = u32(t);
    return x + y + z;
  }

 private:
  u32 x, y, z, c;
};

// ---- Math --------------------------------------------------------------------------------------

inline float square(float f) { return f * f; }
// NaN clamps to 0.
inline float clamp01(float f) { return !(f > 0.0f) ? 0.0f : (f > 1.0f ? 1.0f : f); }
// With a NaN on either side the comparison is false and b is returned, so the order of the
// arguments decides whether NaN passes through. The same holds for minf.
inline float maxf(float a, float b) { return a > b ? a : b; }
inline float minf(float a, float b) { return a < b ? a : b; }
inline bool isFinite(float f) { return std::isfinite(f); }
// a and b are equal within e relative to their magnitude (absolute below 1).
inline bool equal(float a, float b, float e) {
  // For 1000 and 1000.5 with e = 0.001 the limit is about 1, so they are equal; near zero the
  // limit is e itself. NaN is not equal to anything.
  return std::fabs(a - b) <= e * maxf(1.0f, maxf(std::fabs(a), std::fabs(b)));
}
inline u32 nextPowerOfTwo(u32 x) {
  if (x <= 1) return 1;
  // The decrement keeps exact powers: 8 becomes 7 and returns to 8, while 9 becomes 8, fills to 15
  // and gives 16. Inputs above 2^31 wrap to 0.
  x--;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  return x + 1;
}

struct Vector2 {
  float x = 0.0f, y = 0.0f;
  Vector2() = default;
  Vector2(float x_, float y_) : x(x_), y(y_) {}
  // Explicit, so a plain float does not silently turn into a vector.
  explicit Vector2(float f) : x(f), y(f) {}
};
inline Vector2 operator+(Vector2 a, Vector2 b) { return Vector2(a.x + b.x, a.y + b.y); }
inline Vector2 operator-(Vector2 a, Vector2 b) { return Vector2(a.x - b.x, a.y - b.y); }
inline Vector2 operator-(Vector2 a) { return Vector2(-a.x, -a.y); }
inline Vector2 operator*(Vector2 a, float s) { return Vector2(a.x * s, a.y * s); }
inline Vector2 operator*(float s, Vector2 a) { return Vector2(a.x * s, a.y * s); }
inline Vector2 operator/(Vector2 a, float s) { return Vector2(a.x / s, a.y / s); }
inline Vector2& operator+=(Vector2& a, Vector2 b) { a.x += b.x; a.y += b.y; return a; }
inline Vector2& operator-=(Vector2& a, Vector2 b) { a.x -= b.x; a.y -= b.y; return a; }
inline Vector2& operator*=(Vector2& a, float s) { a.x *= s; a.y *= s; return a; }
inline float dot(Vector2 a, Vector2 b) { return a.x * b.x + a.y * b.y; }
inline float length(Vector2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }
// Has no guard for length 0, where the division yields NaN; callers have to exclude that case or
// test the result.
inline Vector2 normalize(Vector2 a) { return a / length(a); }
inline Vector2 min(Vector2 a, Vector2 b) { return Vector2(minf(a.x, b.x), minf(a.y, b.y)); }
inline Vector2 max(Vector2 a, Vector2 b) { return Vector2(maxf(a.x, b.x), maxf(a.y, b.y)); }
inline bool isFinite(Vector2 v) { return isFinite(v.x) && isFinite(v.y); }
inline bool equal(Vector2 a, Vector2 b, float e) { return equal(a.x, b.x, e) && equal(a.y, b.y, e); }
inline bool isNormalized(Vector2 v) { return equal(length(v), 1.0f, 0.001f); }
// Twice the signed area of the triangle a, b, c (positive counter-clockwise).
inline float triangleArea2(Vector2 a, Vector2 b, Vector2 c) {
  // For (0, 0), (1, 0), (0, 1) this gives 1, twice the area 0.5. Swapping two corners flips the
  // sign, and corners on one line give 0.
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

struct Vector3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  Vector3() = default;
  Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  explicit Vector3(float f) : x(f), y(f), z(f) {}
};
inline Vector3 operator+(Vector3 a, Vector3 b) { return Vector3(a.x + b.x, a.y + b.y, a.z + b.z); }
inline Vector3 operator-(Vector3 a, Vector3 b) { return Vector3(a.x - b.x, a.y - b.y, a.z - b.z); }
inline Vector3 operator-(Vector3 a) { return Vector3(-a.x, -a.y, -a.z); }
inline Vector3 operator*(Vector3 a, float s) { return Vector3(a.x * s, a.y * s, a.z * s); }
inline Vector3 operator*(float s, Vector3 a) { return Vector3(a.x * s, a.y * s, a.z * s); }
inline Vector3 operator/(Vector3 a, float s) { return Vector3(a.x / s, a.y / s, a.z / s); }
inline Vector3& operator+=(Vector3& a, Vector3 b) { a.x += b.x; a.y += b.y; a.z += b.z; return a; }
inline Vector3& operator-=(Vector3& a, Vector3 b) { a.x -= b.x; a.y -= b.y; a.z -= b.z; return a; }
inline Vector3& operator*=(Vector3& a, float s) { a.x *= s; a.y *= s; a.z *= s; return a; }
inline float dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vector3 cross(Vector3 a, Vector3 b) {
  // Right-handed: the x axis crossed with the y axis gives the z axis. Swapping the arguments
  // negates the result.
  return Vector3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
inline float length(Vector3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
inline Vector3 normalize(Vector3 a) { return a / length(a); }
inline bool isFinite(Vector3 v) { return isFinite(v.x) && isFinite(v.y) && isFinite(v.z); }
inline bool isNormalized(Vector3 v) { return equal(length(v), 1.0f, 0.001f); }
inline bool hasNan(Vector3 v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }
inline bool hasNan(Vector2 v) { return std::isnan(v.x) || std::isnan(v.y); }
// Every axis within e (absolute).
inline bool equalWithin(Vector3 a, Vector3 b, float e) {
  // A NaN in either vector makes the result false.
  return std::fabs(a.x - b.x) <= e && std::fabs(a.y - b.y) <= e && std::fabs(a.z - b.z) <= e;
}

// A plain holder that starts with zero vectors; nothing here makes the three perpendicular or of
// unit length.
struct Basis {
  Vector3 tangent;
  Vector3 bitangent;
  Vector3 normal;
};

}  // namespace internal
}  // namespace atlasgen
