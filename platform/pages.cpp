#include "platform/pages.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstring>
#else
#include <sys/mman.h>
#endif

namespace quorvel::platform {

#ifdef _WIN32

void* map_pages(std::size_t bytes) {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* remap_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) {
    void* moved = map_pages(new_bytes);
    if (!moved) return nullptr;
    std::memcpy(moved, pages, std::min(old_bytes, new_bytes));
    unmap_pages(pages, old_bytes);
    return moved;
}

void unmap_pages(void* pages, std::size_t) { ::VirtualFree(pages, 0, MEM_RELEASE); }

#else

void* map_pages(std::size_t bytes) {
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    // Fresh pages fault in one by one; large ones make that cost 512 times less.
    if (bytes >= (std::size_t{2} << 20)) ::madvise(pages, bytes, MADV_HUGEPAGE);
    return pages;
}

void* remap_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) {
    // The kernel moves the page tables; no byte is copied.
    void* moved = ::mremap(pages, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

void unmap_pages(void* pages, std::size_t bytes) { ::munmap(pages, bytes); }

#endif

}  // namespace quorvel::platform
