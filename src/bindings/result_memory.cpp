#include "result_memory.hpp"

#include <sys/mman.h>

#include <deque>
#include <mutex>
#include <new>
#include <utility>

namespace filmstack::bindings::memory {

namespace {

// Sizes are kept in classes, so that grids of nearly one size share blocks:
// whole 64 KiB below 2 MiB, whole 2 MiB above (at most 1/32 of a block
// unused).
constexpr std::size_t kSmallClass = std::size_t{64} << 10;
constexpr std::size_t kClass = std::size_t{2} << 20;

std::size_t rounded(std::size_t bytes) {
  const std::size_t step = bytes < kClass ? kSmallClass : kClass;
  return (bytes + step - 1) / step * step;
}

void* map(std::size_t size) {
  // Small pages: asking for transparent huge pages (madvise) made a first
  // sweep 10-15 % slower where the kernel compacts memory to grant them, and
  // a repeated one no faster, so the blocks are left to the kernel's default.
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return block;
}

// Blocks handed back, oldest first, under one lock: NumPy frees arrays on
// any thread (the free-threaded interpreter has no lock of its own here).
struct Kept {
  std::mutex lock;
  std::deque<std::pair<void*, std::size_t>> blocks;
  std::size_t bytes = 0;
};

// Never destroyed: an array may be freed after static destructors ran.
Kept& kept_blocks() {
  static Kept* const k = new Kept();
  return *k;
}

}  // namespace

void* acquire(std::size_t bytes) {
  const std::size_t size = rounded(bytes);
  Kept& k = kept_blocks();
  {
    const std::lock_guard<std::mutex> hold(k.lock);
    // The newest block of the size: its pages are the likeliest still in
    // the caches and the page tables.
    for (auto it = k.blocks.rbegin(); it != k.blocks.rend(); ++it) {
      if (it->second == size) {
        void* block = it->first;
        k.bytes -= size;
        k.blocks.erase(std::next(it).base());
        return block;
      }
    }
  }
  return map(size);
}

void release(void* block, std::size_t bytes) noexcept {
  const std::size_t size = rounded(bytes);
  if (size > kKeptMax) {
    munmap(block, size);
    return;
  }
  std::deque<std::pair<void*, std::size_t>> gone;
  Kept& k = kept_blocks();
  {
    const std::lock_guard<std::mutex> hold(k.lock);
    try {
      k.blocks.emplace_back(block, size);
    } catch (const std::bad_alloc&) {
      // No room to note the block: give it back to the system instead.
      munmap(block, size);
      return;
    }
    k.bytes += size;
    while (k.bytes > kKeptMax) {
      gone.push_back(k.blocks.front());
      k.bytes -= k.blocks.front().second;
      k.blocks.pop_front();
    }
  }
  for (const auto& [p, n] : gone) {
    munmap(p, n);
  }
}

std::size_t trim() noexcept {
  std::deque<std::pair<void*, std::size_t>> gone;
  std::size_t bytes = 0;
  Kept& k = kept_blocks();
  {
    const std::lock_guard<std::mutex> hold(k.lock);
    gone.swap(k.blocks);
    bytes = k.bytes;
    k.bytes = 0;
  }
  for (const auto& [p, n] : gone) {
    munmap(p, n);
  }
  return bytes;
}

std::size_t kept() noexcept {
  Kept& k = kept_blocks();
  const std::lock_guard<std::mutex> hold(k.lock);
  return k.bytes;
}

}  // namespace filmstack::bindings::memory
