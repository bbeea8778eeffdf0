#pragma once

// Advice to the kernel about large buffers.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace orvel {

// Asks for 2 MiB pages under the whole 2 MiB spans of [data, data + bytes). For a large
// buffer that is filled once, front to back, that is a few faults instead of one per
// 4 KiB page. Advice only: where the system does not take it, nothing changes.
inline void adviseHugePages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Makes room for n elements in a vector or string that will be filled front to back, in
// 2 MiB pages where the room is large enough to hold some.
template <class Container>
void reserveLarge(Container& container, std::size_t n) {
  container.reserve(n);
  adviseHugePages(container.data(), container.capacity() * sizeof(*container.data()));
}

}  // namespace orvel
