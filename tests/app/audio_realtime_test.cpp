// The audio callback runs on a real-time thread, so it must never allocate. This binary
// counts every allocation made through malloc and operator new while it plays.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

#include "app/audio.hpp"
#include "synth/synth.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" void* malloc(std::size_t size) {
  ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
  ++allocations;
  return __libc_realloc(pointer, size);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++allocations;
  return __libc_memalign(alignment, size);
}
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = __libc_malloc(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { free(pointer); }

namespace {

TEST(RealTime, TheAudioCallbackNeverAllocates) {
  std::vector<std::uint8_t> buffer(8192);  // one device buffer: 4096 samples
  static synth::Synth playing;
  const long before = allocations.load();
  // A quarter of an hour of music at the start and more at odd buffer sizes, crossing
  // every kind of step and the entries of bass and melody.
  for (int call = 0; call < 600; ++call) app::fill_audio(&playing, buffer.data(), 8192);
  for (int call = 0; call < 50; ++call) app::fill_audio(&playing, buffer.data(), 2 * 1000 + 2);
  const long after = allocations.load();
  EXPECT_EQ(after - before, 0);

  // The counter itself works: a vector allocates.
  std::vector<int> probe(16);
  EXPECT_GT(allocations.load(), after);
}

}  // namespace
