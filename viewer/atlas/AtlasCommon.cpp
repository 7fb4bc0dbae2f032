/*
 * Holds the replaceable memory and print hooks and the functions that go through them. By default
 * the hooks are the C library's own. A failed hard assertion ends the process; a failed soft check
 * only prints.
 */
#include "AtlasCommon.h"

#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
// The C library's assertion report, declared here because <assert.h> hides it under NDEBUG.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept
    __attribute__((__noreturn__));
#endif

namespace atlasgen {
namespace internal {

ReallocFunc g_realloc = std::realloc;
FreeFunc g_free = std::free;
PrintFunc g_print = std::printf;
bool g_verbose = false;

void* reallocMem(void* ptr, size_t size) {
  void* mem = nullptr;
  if (g_realloc) mem = g_realloc(ptr, size);
  // Size 0 is a release and may return null; for other sizes null is fatal.
  if (size > 0) ATLAS_ASSERT_AS(mem, "Realloc", "mem");
  return mem;
}

void freeMem(void* ptr) {
  if (!ptr) return;
  if (g_free) {
    g_free(ptr);
  } else if (g_realloc) {
    // Without a free hook, resizing to 0 releases the block.
    g_realloc(ptr, 0);
  }
}

void fatalAssert(const char* function, const char* file, int line, const char* expression) {
#if defined(__GLIBC__)
  __assert_fail(expression, file, unsigned(line), function);
#else
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::fflush(stderr);
  std::abort();
#endif
}

void softCheckFailed(const char* expression, const char* file, int line) {
  if (!g_print) return;
  // Only the file name after the last slash is printed.
  const char* name = std::strrchr(file, '/');
  g_print("\rASSERT: %s %s %d\n", expression, name ? name + 1 : file, line);
}

}  // namespace internal
}  // namespace atlasgen
