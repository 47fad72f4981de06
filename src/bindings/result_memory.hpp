// Memory for large result arrays: taken back from earlier results of the
// same size class where the module still holds their pages, else mapped
// fresh. A sweep repeated on one grid then writes into pages already faulted
// in (the kernel need not zero them again), and a fresh block's pages are
// first touched by the threads that write the results, so their faults are
// taken in parallel.
#pragma once

#include <cstddef>

namespace filmstack::bindings::memory {

// Results of at least this many bytes come from blocks; smaller ones from
// NumPy's own allocator (below glibc's first mmap threshold, so from its
// heap, whose pages are reused).
inline constexpr std::size_t kBlockMin = std::size_t{128} << 10;

// At most this many bytes of returned blocks are kept for reuse (the oldest
// are unmapped first); a block larger than this is unmapped when freed.
inline constexpr std::size_t kKeptMax = std::size_t{256} << 20;

// A page-aligned block of at least `bytes` bytes (rounded up to its size
// class), its content undefined. Throws std::bad_alloc when none can be
// mapped.
void* acquire(std::size_t bytes);

// Hands a block from acquire(bytes) back. Any thread may call it.
void release(void* block, std::size_t bytes) noexcept;

// Unmaps every kept block; returns the bytes returned to the system.
std::size_t trim() noexcept;

// The bytes of blocks kept for reuse now.
std::size_t kept() noexcept;

}  // namespace filmstack::bindings::memory
