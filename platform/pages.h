// Memory straight from the system, for large buffers that live briefly. The
// C heap keeps large freed blocks for reuse in each thread's arena, so a
// burst of them on many threads would stay resident after it; pages taken
// here go back to the system the moment they are freed.
#pragma once

#include <cstddef>

namespace quorvel::platform {

// `bytes` of zeroed, writable memory aligned to a page, or nullptr when the
// system refuses.
void* map_pages(std::size_t bytes);

// Moves the contents to a mapping of `new_bytes` (the first min(old, new)
// bytes kept), freeing the old one; nullptr, the old one kept, on refusal.
void* remap_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes);

// Gives pages from map_pages or remap_pages back to the system.
void unmap_pages(void* pages, std::size_t bytes);

}  // namespace quorvel::platform
