/*
 * Maps texel rays onto a triangle mesh with OpenCL and holds the device helpers that work shares.
 * MeshMappingCL::init builds the program, uploads rays, corner data and the flattened tree, and
 * picks one of two kernels by how deep the four-wide copy made by traversalNodes turns out to be.
 * After a successful init, runStep is called until it returns true, launching one slice of texels
 * at a time, and finish then ends the job. The hits stay in the coords and tidx buffers on the
 * device, where kernels on the same context can read them. MeshMappingTask passes the same steps
 * on to a driver and derives the progress from the processed and total counts.
 */
#include "Baking/meshmapping.h"

#include <QDebug>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/gpu_helper_base.h"

namespace bake {

namespace {

// Preferred work-group size of a launch; init falls back to the runtime's choice when the kernel
// cannot run groups this large. A slice of 16384 texels makes 256 such groups. The assertion below
// matters because a launch with an explicit local size needs a global size that is a multiple of
// it.
constexpr size_t kMappingGroupSize = 64;
// Change this together with the define in the kernel text: init admits trees to the wide walk by
// this value, while the kernel sizes its private arrays by the other and does not check for
// overflow when pushing.
constexpr uint32_t kMappingStack = 64;  // MESHMAPPING_STACK of the kernel
static_assert(kSliceSize % kMappingGroupSize == 0, "slices hold whole work groups");

// Packed float3 data (positions) is read with vload3; Pix holds float3 members (16 bytes each), the
// node record is packed to 44 bytes as the host lays it out.
//
// "meshmapping" walks the four-wide copy of the tree (see traversalNodes) once per texel for both
// directions of its line: the four children's boxes are tested side by side, visited nearer first,
// the others deferred on a short stack and dropped once a nearer hit counts. "meshmapping_skip" walks
// the flattened nodes with their skip indices, forward then backward, and needs no stack; it serves
// trees too deep for that stack. Both give the same hits; among equally near triangles of one
// direction, the one found first keeps the hit.
const char* const kMeshMappingSource = R"CLC(
typedef struct { float3 p; float3 d; } Pix;
typedef struct __attribute__((packed)) {
  float aabbMin[3]; uint pad0;
  float aabbMax[3]; uint pad1;
  uint start; uint end; uint jump;
} BVHNodeCL;

#define MESHMAPPING_STACK 64
#define LEAF_BIT 0x80000000u
#define NO_HIT 4294967295u

// invD = 1 / d componentwise (a zero component gives an infinity, as the IEEE division would).
float RayAABB(float3 o, float3 invD, float3 mn, float3 mx) {
  float3 t1 = (mn - o) * invD;
  float3 t2 = (mx - o) * invD;
  float3 tmin = fmin(t1, t2);
  float3 tmax = fmax(t1, t2);
  float a = fmax(fmax(tmin.x, tmin.y), tmin.z);
  float b = fmin(fmin(tmax.x, tmax.y), tmax.z);
  return (b >= 0.0f && a <= b) ? a : FLT_MAX;
}

// Whether p, a point of the plane of (a, b, c) whose normal is N = (b - a) x (c - a), lies in the
// triangle (edges included); w its barycentric weights of a, b and c then.
bool inTriangle(float3 a, float3 b, float3 c, float3 N, float3 p, float3* w) {
  const float denom = dot(N, N);
  if (denom == 0.0f) return false;
  if (dot(N, cross(b - a, p - a)) < 0.0f) return false;
  const float uu = dot(N, cross(c - b, p - b));
  if (uu < 0.0f) return false;
  const float vv = dot(N, cross(a - c, p - c));
  if (vv < 0.0f) return false;
  const float u = uu / denom, v = vv / denom;
  *w = (float3)(u, v, 1.0f - u - v);
  return true;
}

// Triangles at corners start, start + 3, ... below end. The plane distance does not depend on the
// length of the normal, so the unnormalised cross product serves both the plane and the barycentric
// test. A hit counts only when strictly nearer than *best, so the first of equally near triangles
// keeps it; the edge tests run only for such a candidate.
void raycastRange(float3 o, float3 d, uint start, uint end, global const float* positions, float* best,
                  uint* bestCorner, float3* bestW) {
  for (uint k = start; k < end; k += 3) {
    const float3 a = vload3(k, positions), b = vload3(k + 1, positions), c = vload3(k + 2, positions);
    const float3 N = cross(b - a, c - a);
    const float nd = dot(d, N);
    if (fabs(nd) == 0.0f) continue;
    const float t = dot(a - o, N) / nd;
    if (!(t >= 0.0f) || !(t < *best)) continue;
    float3 w;
    if (!inTriangle(a, b, c, N, o + d * t, &w)) continue;
    *best = t;
    *bestCorner = k;
    *bestW = w;
  }
}

// The best hits of both directions of one texel's line. A forward hit t counts when t < f (the first
// of equal ones stays) and t <= g, a backward one when it is below both; in the end the backward hit
// wins only when strictly nearer. This gives what a forward pass and then a backward pass bounded by
// it would: the backward ray's box and plane distances are the forward ones negated, exactly.
typedef struct {
  float f, g;
  uint fCorner, gCorner;
  float3 fW, gW;
} LineHits;

// The line's triangles at corners start, start + 3, ... below end: one plane distance t serves both
// directions (t >= 0 forward, t <= 0 backward at -t), and the point o + d t is the same for both.
void lineRange(float3 o, float3 d, uint start, uint end, global const float* positions, LineHits* h) {
  for (uint k = start; k < end; k += 3) {
    const float3 a = vload3(k, positions), b = vload3(k + 1, positions), c = vload3(k + 2, positions);
    const float3 N = cross(b - a, c - a);
    const float nd = dot(d, N);
    if (fabs(nd) == 0.0f) continue;
    const float t = dot(a - o, N) / nd;
    const bool forward = t >= 0.0f && t < h->f && t <= h->g;
    const bool backward = t <= 0.0f && -t < h->g && -t < h->f;
    if (!forward && !backward) continue;
    float3 w;
    if (!inTriangle(a, b, c, N, o + d * t, &w)) continue;
    if (forward) {
      h->f = t;
      h->fCorner = k;
      h->fW = w;
    } else {
      h->g = -t;
      h->gCorner = k;
      h->gW = w;
    }
  }
}

// Wide records: eight float4 per node of four children, lane j for child j: the box minima x, y, z,
// the maxima x, y, z, then the bits of the child's record index and 0 for an inner child, of its
// first corner and its end corner | LEAF_BIT for a leaf. A missing child has NaN boxes, which no ray
// enters. Record 0 is the root's.
//
// Per lane, the box distances are RayAABB's of the forward ray (entry a when the box is met at or
// after the origin) and of the backward one (whose slabs are -b .. -a); key is the distance from the
// origin to the box for the direction(s) in which it can still hold a hit that counts (see LineHits),
// FLT_MAX when in neither.
float4 lineBoxes(float3 o, float3 invD, global const float4* n, const LineHits* h) {
  const float4 t1x = (n[0] - o.x) * invD.x, t2x = (n[3] - o.x) * invD.x;
  const float4 t1y = (n[1] - o.y) * invD.y, t2y = (n[4] - o.y) * invD.y;
  const float4 t1z = (n[2] - o.z) * invD.z, t2z = (n[5] - o.z) * invD.z;
  const float4 a = fmax(fmax(fmin(t1x, t2x), fmin(t1y, t2y)), fmin(t1z, t2z));
  const float4 b = fmin(fmin(fmax(t1x, t2x), fmax(t1y, t2y)), fmax(t1z, t2z));
  const float4 none = (float4)(FLT_MAX);
  const float4 fwd = select(none, a, (b >= 0.0f) & (a <= b));
  const float4 bwd = select(none, -b, (a <= 0.0f) & (a <= b));
  const int4 useF = (fwd < h->f) & (fwd <= h->g);
  const int4 useB = (bwd < h->g) & (bwd < h->f);
  const float4 nearer = select(fwd, fmin(select(none, fwd, useF), bwd), useB);
  return select(none, fmax(nearer, 0.0f), useF | useB);
}

// Pushes a child that can hold a counting hit, keeping the entries from `base` up in falling order
// of distance so that the nearest is popped first.
void pushChild(float key, uint ref, uint ext, int base, int* sp, float* sKey, uint* sRef, uint* sExt) {
  if (!(key < FLT_MAX)) return;
  int p = (*sp)++;
  while (p > base && sKey[p - 1] < key) {
    sKey[p] = sKey[p - 1];
    sRef[p] = sRef[p - 1];
    sExt[p] = sExt[p - 1];
    --p;
  }
  sKey[p] = key;
  sRef[p] = ref;
  sExt[p] = ext;
}

// Children nearer first; a deferred child is dropped when, by the time it is popped, it cannot hold
// a hit that counts any more. The host keeps the tree shallow enough for the stack (3 entries per
// level and one).
void raycastWide(float3 o, float3 d, global const float4* nodes, global const float* positions, LineHits* h) {
  const float3 invD = (float3)(1.0f) / d;
  float sKey[MESHMAPPING_STACK];
  uint sRef[MESHMAPPING_STACK], sExt[MESHMAPPING_STACK];
  int sp = 0;
  uint i = 0;
  for (;;) {
    global const float4* n = nodes + 8 * i;
    const float4 key = lineBoxes(o, invD, n, h);
    const uint4 ref = as_uint4(n[6]), ext = as_uint4(n[7]);
    const int base = sp;
    pushChild(key.s0, ref.s0, ext.s0, base, &sp, sKey, sRef, sExt);
    pushChild(key.s1, ref.s1, ext.s1, base, &sp, sKey, sRef, sExt);
    pushChild(key.s2, ref.s2, ext.s2, base, &sp, sKey, sRef, sExt);
    pushChild(key.s3, ref.s3, ext.s3, base, &sp, sKey, sRef, sExt);
    bool descend = false;
    while (sp > 0) {
      --sp;
      const float k = sKey[sp];
      if (!(k < h->f && k <= h->g)) continue;
      if (sExt[sp] & LEAF_BIT) {
        lineRange(o, d, sRef[sp], sExt[sp] & ~LEAF_BIT, positions, h);
        continue;
      }
      i = sRef[sp];
      descend = true;
      break;
    }
    if (!descend) return;
  }
}

// Pre-order walk with skip indices: a node's box that is missed or not nearer than the best hit
// skips its subtree.
void raycastSkip(float3 o, float3 d, uint bvhCount, global const BVHNodeCL* bvhs, global const float* positions,
                 float* best, uint* bestCorner, float3* bestW) {
  const float3 invD = (float3)(1.0f) / d;
  uint i = 0;
  while (i < bvhCount) {
    global const BVHNodeCL* node = bvhs + i;
    if (RayAABB(o, invD, vload3(0, node->aabbMin), vload3(0, node->aabbMax)) < *best) {
      raycastRange(o, d, node->start, node->end, positions, best, bestCorner, bestW);
      i = i + 1;
    } else {
      i = node->jump;
    }
  }
}

void writeHit(size_t gid, float best, uint corner, float3 w, global float4* r_coords, global uint* r_tidx) {
  if (corner == NO_HIT) {
    r_coords[gid] = (float4)(FLT_MAX, 0.0f, 0.0f, 0.0f);
  } else {
    r_coords[gid] = (float4)(fmax(best, 0.0f), w.x, w.y, w.z);
  }
  r_tidx[gid] = corner;
}

// Both directions of the texel's line in one walk of the wide tree.
kernel void meshmapping(uint workCount, uint nodeCount, global const Pix* pixels, global const float* positions,
                        global const float4* nodes, global float4* r_coords, global uint* r_tidx) {
  size_t gid = get_global_id(0);
  if (gid >= workCount) return;
  LineHits h;
  h.f = FLT_MAX;
  h.g = FLT_MAX;
  h.fCorner = NO_HIT;
  h.gCorner = NO_HIT;
  h.fW = (float3)(0.0f);
  h.gW = (float3)(0.0f);
  if (nodeCount > 0u) raycastWide(pixels[gid].p, pixels[gid].d, nodes, positions, &h);
  if (h.g < h.f)
    writeHit(gid, h.g, h.gCorner, h.gW, r_coords, r_tidx);
  else
    writeHit(gid, h.f, h.fCorner, h.fW, r_coords, r_tidx);
}

// Forward, then backward bounded by the forward hit: only a strictly nearer backward hit replaces it,
// so a forward hit at the origin needs no backward pass.
kernel void meshmapping_skip(uint workCount, uint bvhCount, global const Pix* pixels, global const float* positions,
                             global const BVHNodeCL* bvhs, global float4* r_coords, global uint* r_tidx) {
  size_t gid = get_global_id(0);
  if (gid >= workCount) return;
  float3 o = pixels[gid].p;
  float3 d = pixels[gid].d;
  float best = FLT_MAX;
  uint corner = NO_HIT;
  float3 w = (float3)(0.0f);
  raycastSkip(o, d, bvhCount, bvhs, positions, &best, &corner, &w);
  if (best > 0.0f) raycastSkip(o, -d, bvhCount, bvhs, positions, &best, &corner, &w);
  writeHit(gid, best, corner, w, r_coords, r_tidx);
}
)CLC";

// Gives the device only for a context with exactly one. With more, the device list does not fit
// into the single handle offered here, the query fails, and null makes createBytes skip its size
// check.
cl_device_id firstDeviceOf(cl_context context) {
  cl_device_id device = nullptr;
  if (clGetContextInfo(context, CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr) != CL_SUCCESS)
    return nullptr;
  return device;
}

// Common body of the createBufferCL overloads. Without data the contents stay undefined until
// something writes them, which suits the output buffers of the kernel. On a failure after the
// buffer was made, the buffer is released before null is returned.
ComputeBufferCL* createBytes(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                             size_t elementSize, const void* data) {
  // The division tests for overflow before the multiplication below can wrap: with 16-byte
  // elements, a count above SIZE_MAX / 16 is refused. A count of zero is refused too, so empty
  // input vectors end up as null buffers, which init notices in its final check.
  if (count == 0 || count > std::numeric_limits<size_t>::max() / elementSize) {
    qDebug() << "Fail to create buffer " << int(CL_INVALID_BUFFER_SIZE);
    return nullptr;
  }
  const size_t bytes = count * elementSize;
  // A size above the device's largest allocation is refused here, with the code the runtime would give.
  if (cl_device_id device = firstDeviceOf(context)) {
    cl_ulong maxAlloc = 0;
    // If the query fails or reports zero, the limit counts as unknown and clCreateBuffer decides
    // on its own.
    if (clGetDeviceInfo(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(maxAlloc), &maxAlloc, nullptr) == CL_SUCCESS &&
        maxAlloc > 0 && cl_ulong(bytes) > maxAlloc) {
      qDebug() << "Fail to create buffer " << int(CL_INVALID_BUFFER_SIZE);
      return nullptr;
    }
  }
  cl_int status = CL_SUCCESS;
  cl_mem mem = clCreateBuffer(context, flags, bytes, nullptr, &status);
  if (status != CL_SUCCESS || !mem) {
    qDebug() << "Fail to create buffer " << int(status);
    if (mem) clReleaseMemObject(mem);
    return nullptr;
  }
  if (data) {
    // The write blocks, so the caller may free or reuse data as soon as this returns; init relies
    // on that for its local vectors.
    status = clEnqueueWriteBuffer(queue, mem, CL_TRUE, 0, bytes, data, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) {
      qDebug() << "Fail to create buffer " << int(status);
      clReleaseMemObject(mem);
      return nullptr;
    }
  }
  // From here the wrapper owns the memory object and releases it in its destructor; the caller
  // owns the wrapper.
  auto* buffer = new ComputeBufferCL(mem);
  buffer->bytes = bytes;
  return buffer;
}

}  // namespace

// Collapses the binary tree into records of up to four children, working from an explicit stack
// instead of recursion. Input nodes are in pre-order, and jump is the index just past a node's
// subtree. Take five nodes with jumps 5, 2, 5, 4, 5, where 1, 3 and 4 are leaves: node 0 has the
// children 1 and 2, node 2 has 3 and 4, and the result is one record with the lanes 1, 3, 4 and a
// depth of 1.
bool traversalNodes(const std::vector<BVHNodeCL>& nodes, std::vector<Float4>& out, uint32_t& depth) {
  out.clear();
  depth = 0;
  const size_t count = nodes.size();
  // The limit of 268435455 nodes keeps eight times a record index within 32 bits, which the kernel
  // needs when it computes 8 * i as a uint. There are never more records than nodes, as a record
  // stands for the root or for one inner node.
  if (count == 0 || count > (std::numeric_limits<uint32_t>::max() >> 4)) return false;
  // A jump must lead forward and not past the end. That keeps the child indices below in bounds
  // and makes every descent finish. The top bit of end must be free because it becomes the leaf
  // mark.
  for (size_t i = 0; i < count; ++i)
    if (nodes[i].jump <= i || nodes[i].jump > count || (nodes[i].end & kLeafBit)) return false;
  // A node with corners is a leaf, and so is one whose subtree holds nothing but itself. The
  // latter has start equal to end, so the kernel's triangle loop runs zero times for it.
  auto isLeaf = [&](uint32_t i) { return nodes[i].start != nodes[i].end || i + 1 >= nodes[i].jump; };
  // Half the surface area of the box, enough for comparing: a box of 2 by 3 by 4 gives 6 + 12 + 8
  // = 26.
  auto area = [&](uint32_t i) {
    const float dx = nodes[i].aabbMax[0] - nodes[i].aabbMin[0], dy = nodes[i].aabbMax[1] - nodes[i].aabbMin[1],
                dz = nodes[i].aabbMax[2] - nodes[i].aabbMin[2];
    return dx * dy + dy * dz + dz * dx;
  };
  // The binary children of an inner node: the first follows it, the second starts where the first's
  // subtree ends.
  auto children = [&](uint32_t i, std::vector<uint32_t>& kids) {
    // Call this for inner nodes only: not being a leaf guarantees i + 1 < jump <= count, so
    // nodes[i + 1] exists. If the first child's subtree already reaches the parent's jump, there
    // is no second child and one entry is added.
    kids.push_back(i + 1);
    const uint32_t second = nodes[i + 1].jump;
    if (second < nodes[i].jump) kids.push_back(second);
  };
  // Stores an integer's bit pattern in a float unchanged, without breaking aliasing rules; the
  // kernel gets the integer back with as_uint4. A numeric conversion would round large indices.
  auto bits = [](uint32_t v) {
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Appends a record with all four lanes marked as missing and returns its index. NaN bounds fail
  // the kernel's box comparisons, so the lane's key stays FLT_MAX and it is never pushed. The last
  // two rows describe an empty leaf, with start 0 and end 0. Growing out can move its storage, so
  // pointers into it do not survive this call.
  auto newRecord = [&]() {
    const size_t r = out.size() / 8;
    out.resize(out.size() + 8, Float4{nan, nan, nan, nan});
    out[r * 8 + 6] = Float4{bits(0), bits(0), bits(0), bits(0)};
    out[r * 8 + 7] = Float4{bits(kLeafBit), bits(kLeafBit), bits(kLeafBit), bits(kLeafBit)};
    return uint32_t(r);
  };
  // Lane j of a row is child j, so x, y, z and w here are what the kernel reads as s0 to s3.
  auto lane = [](Float4& v, int j) -> float& { return j == 0 ? v.x : j == 1 ? v.y : j == 2 ? v.z : v.w; };

  // An inner node still to be expanded: the record already reserved for its children, its index in
  // the input, and the number of records on the path from the root down to this one, itself
  // included.
  struct Item {
    uint32_t record, node, depth;
  };
  std::vector<Item> stack;
  std::vector<uint32_t> kids;
  const uint32_t root = newRecord();
  // A tree that is a single leaf has no children to expand, so the leaf itself becomes the one
  // child of record 0. An inner root gets no lane of its own; its children fill record 0 directly.
  if (isLeaf(0)) {
    kids.assign(1, 0);
  } else {
    children(0, kids);
  }
  stack.push_back({root, 0, 1});
  // The root's child list was prepared above and must not be rebuilt in the first round, since
  // children() may not be called on a leaf root.
  bool first = true;
  while (!stack.empty()) {
    // Copied, not referenced, because the entry is popped at once and later pushes reuse its
    // place.
    const Item item = stack.back();
    stack.pop_back();
    depth = std::max(depth, item.depth);
    if (!first) {
      kids.clear();
      children(item.node, kids);
    }
    first = false;
    // Up to four children: the inner child with the largest box gives way to its own two.
    for (;;) {
      // A round swaps one inner child for its one or two children, so the list grows by at most
      // one and stops at exactly four. It can end with fewer when only leaves are left.
      if (kids.size() >= 4) break;
      int widest = -1;
      // The strict comparison keeps the first of equally large boxes, which makes the result
      // repeatable. Opening the largest box first replaces the child that rays are most likely to
      // enter with tighter ones.
      for (size_t k = 0; k < kids.size(); ++k)
        if (!isLeaf(kids[k]) && (widest < 0 || area(kids[k]) > area(kids[size_t(widest)]))) widest = int(k);
      if (widest < 0) break;
      std::vector<uint32_t> grand;
      children(kids[size_t(widest)], grand);
      // The grandchildren take their parent's place, so the lanes keep the left-to-right order of
      // the input: A, B, C with B opened into B1 and B2 becomes A, B1, B2, C.
      kids.erase(kids.begin() + widest);
      kids.insert(kids.begin() + widest, grand.begin(), grand.end());
    }
    for (size_t k = 0; k < kids.size(); ++k) {
      const uint32_t c = kids[k];
      const BVHNodeCL& n = nodes[c];
      uint32_t ref, ext;
      if (isLeaf(c)) {
        ref = n.start;
        ext = n.end | kLeafBit;
      } else {
        // The child's record is reserved now, so that its index can be written into this lane, and
        // filled later when the item comes off the stack.
        ref = newRecord();
        ext = 0;
        stack.push_back({ref, c, item.depth + 1});
      }
      // Fetched only after newRecord, whose resize may have moved the array; taking this pointer
      // before the branch above would leave it dangling.
      Float4* rec = &out[size_t(item.record) * 8];
      const int j = int(k);
      // Rows 0 to 2 receive the minima in x, y, z and rows 3 to 5 the maxima, one lane per child,
      // so the kernel can test four boxes with single vector operations.
      for (int a = 0; a < 3; ++a) {
        lane(rec[a], j) = n.aabbMin[a];
        lane(rec[3 + a], j) = n.aabbMax[a];
      }
      lane(rec[6], j) = bits(ref);
      lane(rec[7], j) = bits(ext);
    }
  }
  return true;
}

ComputeBufferCL::~ComputeBufferCL() {
  if (mem) clReleaseMemObject(mem);
}

// The overloads differ only in the element type, from which the byte size follows. A caller
// without data must cast the null pointer to pick one, as init does for coords and tidx.
#define QIV_BUFFER_VARIANT(T)                                                                              \
  ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count, \
                                  const T* data) {                                                         \
    return createBytes(context, queue, flags, count, sizeof(T), data);                                    \
  }
QIV_BUFFER_VARIANT(Pix)
QIV_BUFFER_VARIANT(PixelT)
QIV_BUFFER_VARIANT(Vector3)
QIV_BUFFER_VARIANT(BVHNodeCL)
QIV_BUFFER_VARIANT(Vector2)
QIV_BUFFER_VARIANT(Float4)
QIV_BUFFER_VARIANT(uint32_t)
QIV_BUFFER_VARIANT(float)
#undef QIV_BUFFER_VARIANT

bool checkClError(int code, const char* message) {
  if (code == CL_SUCCESS) return true;
  qDebug() << message << code;
  return false;
}

// The queue is drained first, so errors of the solver's launches and errors of the read are
// reported under separate messages. Memory is requested without exceptions, so running out of it
// gives null like the other failures.
Vector3* gatherResultsCL(cl_command_queue queue, const ComputeBufferCL* results, size_t count,
                         const char* finishError, const char* announce, const char* gatherError) {
  if (!checkClError(clFinish(queue), finishError)) return nullptr;
  qDebug() << announce;
  if (!results) return nullptr;
  auto* data = new (std::nothrow) Vector3[count];
  if (!data) return nullptr;
  const cl_int status =
      clEnqueueReadBuffer(queue, results->mem, CL_TRUE, 0, count * sizeof(Vector3), data, 0, nullptr, nullptr);
  // The array may be partly written after a failed read, so it is freed instead of being handed
  // out.
  if (!checkClError(status, gatherError)) {
    delete[] data;
    return nullptr;
  }
  return data;
}

// The sources must be null-terminated strings, as no lengths are passed to the runtime. On success
// the caller owns the program and releases it; after a failed build it is released here, once the
// log has been read from it.
cl_program buildProgramCL(cl_context context, cl_device_id device, const char* const* sources, cl_uint count,
                          const char* buildLogMessage, const char* options) {
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context, count, const_cast<const char**>(sources), nullptr, &status);
  if (status != CL_SUCCESS || !program) {
    qDebug() << "Fail to create program: " << int(status);
    if (program) clReleaseProgram(program);
    return nullptr;
  }
  status = clBuildProgram(program, 1, &device, options, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    qDebug() << "Error building program " << int(status);
    size_t size = 0;
    // The first query only asks for the log's length, the second fetches the text. The length
    // includes the terminating zero, which is stripped further down so that it does not end up in
    // the message.
    cl_int infoStatus = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    if (infoStatus == CL_SUCCESS && size > 0)
      infoStatus = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
    if (infoStatus != CL_SUCCESS) {
      qDebug() << "Fail to get build info: " << int(infoStatus);
    } else {
      while (!log.empty() && log.back() == '\0') log.pop_back();
      qDebug() << buildLogMessage << QString::fromStdString(log);
    }
    clReleaseProgram(program);
    return nullptr;
  }
  return program;
}

// The wrapper d gives up its own reference at the end of this constructor, so the raw handle kept
// here takes one more. The destructor gives it back. Without a device the handle stays null and
// init reports it.
MeshMappingCL::MeshMappingCL() : chooser(new gpu_helper_base(false)) {
  cl::Device d = chooser->device();
  deviceId = d();
  if (deviceId) clRetainDevice(deviceId);
}

// The limit is cut to the size of the kernel's arrays, so a caller can only lower it. Any value
// below 4 forces the stackless walk, because even a tree of one record needs 3 * 1 + 1 entries.
MeshMappingCL::MeshMappingCL(cl_device_id device, uint32_t maxStack)
    : deviceId(device), stackLimit(std::min(maxStack, kMappingStack)) {
  if (deviceId) clRetainDevice(deviceId);
}

// Handles may be null when init stopped early, hence the tests. The buffers can go after the
// context handle because OpenCL keeps a context alive until the objects attached to it are
// released.
MeshMappingCL::~MeshMappingCL() {
  if (kernel) clReleaseKernel(kernel);
  if (queue) clReleaseCommandQueue(queue);
  if (program) clReleaseProgram(program);
  if (ctx) clReleaseContext(ctx);
  if (deviceId) clReleaseDevice(deviceId);
  chooser.reset();
  traversal.reset();
  bvhs.reset();
  uvs.reset();
  normals.reset();
  positions.reset();
  pixelsT.reset();
  pixels.reset();
  tidx.reset();
  coords.reset();
}

const char* MeshMappingCL::kernelSource() { return kMeshMappingSource; }

cl_context MeshMappingCL::context() const {
  if (ctx) clRetainContext(ctx);
  return ctx;
}

// Call it once per object, since the raw handles are assigned without releasing earlier ones. They
// are stored in members as soon as they exist, so after an early return of false the destructor
// cleans up whatever was made.
bool MeshMappingCL::init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<const Mesh> mesh,
                         std::shared_ptr<const BVH> bvh, bool flag) {
  qDebug() << "Initializing meshmapping";
  cl_int status = CL_SUCCESS;
  if (!deviceId) {
    qDebug() << " cl::Context error code: " << int(CL_INVALID_DEVICE);
    return false;
  }
  cl_context context = clCreateContext(nullptr, 1, &deviceId, nullptr, nullptr, &status);
  if (status != CL_SUCCESS || !context) {
    qDebug() << " cl::Context error code: " << int(status);
    if (context) clReleaseContext(context);
    return false;
  }
  ctx = context;
  const char* sources[] = {kMeshMappingSource};
  program = buildProgramCL(ctx, deviceId, sources, 1, "Error building meshmaping kernel: ");
  if (!program) return false;
  queue = clCreateCommandQueue(ctx, deviceId, 0, &status);
  if (status != CL_SUCCESS || !queue) {
    qDebug() << "Fail to create CommandQueue: " << int(status);
    queue = nullptr;
    return false;
  }
  if (!map || !mesh || !bvh) {
    qDebug() << "Fail to create buffer " << int(CL_INVALID_VALUE);
    return false;
  }

  const std::vector<Pix> pix = makePixels(*map);
  pixels.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, pix.size(), pix.data()));
  if (!map->tangents.empty()) {
    const std::vector<PixelT> pixT = makePixelsT(*map);
    pixelsT.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, pixT.size(), pixT.data()));
  }

  std::vector<BVHNodeCL> nodes;
  std::vector<Vector3> cornerPositions, cornerNormals;
  std::vector<Vector2> cornerUvs;
  if (!flattenBvh(mesh.get(), bvh.get(), nodes, cornerPositions, cornerNormals, cornerUvs))
    qDebug() << "Fail to create buffer " << int(CL_INVALID_VALUE);
  positions.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, cornerPositions.size(), cornerPositions.data()));
  normals.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, cornerNormals.size(), cornerNormals.data()));
  bvhs.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, nodes.size(), nodes.data()));
  // The wide copy for the ordered walk, unless the tree is deeper than its stack.
  std::vector<Float4> wide;
  uint32_t depth = 0;
  // Descending leaves up to three siblings waiting per level, and the deepest record can push
  // four, which gives 3 * depth + 1 entries at most. With the full stack of 64, a depth of 21
  // needs exactly 64 and still fits; 22 would need 67 and takes the flattened nodes.
  const bool ordered =
      traversalNodes(nodes, wide, depth) && 3 * uint64_t(depth) + 1 <= std::min(stackLimit, kMappingStack);
  if (ordered) traversal.reset(createBufferCL(ctx, queue, CL_MEM_READ_ONLY, wide.size(), wide.data()));
  uvs.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, cornerUvs.size(), cornerUvs.data()));

  total = map->size();
  // Created without data: the kernel writes an entry for every texel, hit or miss, before anything
  // reads it.
  coords.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, size_t(total), static_cast<const Float4*>(nullptr)));
  tidx.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, size_t(total), static_cast<const uint32_t*>(nullptr)));
  mappingFlag = flag;
  processed = 0;

  // Both counts are handed to the kernel as 32-bit values, so larger ones are refused before the
  // casts below could cut them.
  if (total > std::numeric_limits<uint32_t>::max() || nodes.size() > std::numeric_limits<uint32_t>::max()) {
    qDebug() << "Fail to create buffer " << int(CL_INVALID_BUFFER_SIZE);
    return false;
  }
  // Both kernels take their arguments in the same order. Only the meaning of two differs: argument
  // 1 counts wide records or flattened nodes, and argument 4 is the matching buffer.
  kernel = clCreateKernel(program, ordered ? "meshmapping" : "meshmapping_skip", &status);
  // With a null kernel the argument calls below return error codes, so a failed creation is
  // reported there along with any other argument error.
  if (status != CL_SUCCESS) kernel = nullptr;
  const cl_uint workCount = cl_uint(total);
  const cl_uint bvhCount = cl_uint(ordered ? wide.size() / 8 : nodes.size());
  // A buffer that could not be created is passed as a null memory object, which OpenCL accepts for
  // a global pointer. The argument codes therefore do not reveal it; the return statement at the
  // end does.
  auto memOf = [](const std::unique_ptr<ComputeBufferCL>& b) { return b ? b->mem : cl_mem(nullptr); };
  const cl_mem pixMem = memOf(pixels), posMem = memOf(positions), coordMem = memOf(coords), tidxMem = memOf(tidx);
  const cl_mem bvhMem = ordered ? memOf(traversal) : memOf(bvhs);
  // Success is 0 and error codes are negative, so the combined value is nonzero as soon as one
  // call failed. After several different failures the logged number is a mix of their bits and not
  // one particular code.
  cl_int codes = 0;
  codes |= clSetKernelArg(kernel, 0, sizeof(cl_uint), &workCount);
  codes |= clSetKernelArg(kernel, 1, sizeof(cl_uint), &bvhCount);
  codes |= clSetKernelArg(kernel, 2, sizeof(cl_mem), &pixMem);
  codes |= clSetKernelArg(kernel, 3, sizeof(cl_mem), &posMem);
  codes |= clSetKernelArg(kernel, 4, sizeof(cl_mem), &bvhMem);
  codes |= clSetKernelArg(kernel, 5, sizeof(cl_mem), &coordMem);
  codes |= clSetKernelArg(kernel, 6, sizeof(cl_mem), &tidxMem);
  codes |= clFinish(queue);
  if (codes != 0) {
    qDebug() << "Fail to set kernel arguments: " << int(codes);
    return false;
  }
  // Small work groups: every ray walks the tree on its own, and a processor device runs one group
  // per core, so a slice needs many groups to keep every core busy.
  size_t maxGroup = 0;
  // Stays 0 when the query fails or the limit is below 64; runStep then passes a null local size
  // and the runtime chooses.
  localSize = 0;
  if (clGetKernelWorkGroupInfo(kernel, deviceId, CL_KERNEL_WORK_GROUP_SIZE, sizeof(maxGroup), &maxGroup, nullptr) ==
          CL_SUCCESS &&
      maxGroup >= kMappingGroupSize)
    localSize = kMappingGroupSize;
  // Buffers that this kernel does not bind count as well, because they are offered to other users
  // through the accessors. The wide copy is required only when the ordered walk was chosen.
  return coords && tidx && pixels && pixelsT && positions && normals && uvs && bvhs && (traversal || !ordered);
}

// Needs a successful init. The launch is offset by the texels already done, and get_global_id
// includes that offset, so the kernel sees absolute texel indices. A failed launch or wait leaves
// processed as it was.
bool MeshMappingCL::runStep(bool& ok) {
  const size_t offset = size_t(processed);
  // The last launch is not shortened, which keeps it a multiple of the group size; the kernel
  // returns at once for indices past the end. With 20000 texels the second launch covers 16384 to
  // 32767, and those from 20000 on do nothing.
  const size_t global = kSliceSize;
  cl_int status = clEnqueueNDRangeKernel(queue, kernel, 1, &offset, &global, localSize ? &localSize : nullptr, 0,
                                         nullptr, nullptr);
  if (!checkClError(status, "meshmapping enqueueNDRangeKernel error: ")) {
    ok = false;
    return true;
  }
  // Waiting after each slice means processed counts only completed texels, and a driver can stop
  // between two steps with nothing left running.
  status = clFinish(queue);
  if (!checkClError(status, "meshmapping finish error: ")) {
    ok = false;
    return true;
  }
  // Advances by whole slices, so it can end above total: 20000 texels finish with processed at
  // 32768. Compare it with >=, not with equality.
  processed += kSliceSize;
  return processed >= total;
}

// Reads nothing back; the hits remain in the device buffers for kernels that bind them.
bool MeshMappingCL::finish() {
  if (!checkClError(clFinish(queue), "meshmapping finish erorr: ")) return false;
  qDebug() << "Mesh mapping done";
  return true;
}

// The mapping must not be null. The assertion checks this in debug builds only, and the methods
// below use the pointer without a test.
MeshMappingTask::MeshMappingTask(std::shared_ptr<MeshMapping> mapping) : _meshMapping(std::move(mapping)) {
  assert(_meshMapping && "_meshMapping");
}

bool MeshMappingTask::runStep(bool& ok) { return _meshMapping->runStep(ok); }
bool MeshMappingTask::finish() { return _meshMapping->finish(); }
// With 20000 texels this gives about 0.82 after the first slice and about 1.64 after the second,
// so a display has to clamp it. A total of zero, as before init, gives 0 instead of a division by
// zero.
float MeshMappingTask::progress() const {
  return _meshMapping->total ? float(_meshMapping->processed) / float(_meshMapping->total) : 0.0f;
}

}  // namespace bake
