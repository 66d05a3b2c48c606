#include "import/memory_reserve.hpp"

#include <Python.h>

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace qv {
namespace {

// About what reading one member's headers may take at most, and what unwinding and refusing take.
constexpr std::size_t kReserveSize = 16 << 20;

// Mapped apart from malloc's heap, whose thresholds freeing a large block would move.
std::atomic<void *> reserve_block{nullptr};
std::atomic<bool> ran_out{false};
std::atomic<int> holders{0};  // changed with the GIL held

// Python's allocators: the raw one its compression modules allocate with, its general ones and its
// objects'. The raw one is also used without the GIL, by other threads, which could read it half
// replaced: it is wrapped once, at the first reserve, and stays wrapped, passing everything on
// while no reserve is held; the others, used with the GIL held, are wrapped while one is held.
constexpr PyMemAllocatorDomain kDomains[] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
constexpr int kDomainCount = 3;
PyMemAllocatorEx wrapped[kDomainCount];
bool installed[kDomainCount] = {false, false, false};

// After a failed allocation while a reserve is held: frees the reserve, and says whether there is
// now room to try again.
bool spend_reserve() {
    if (holders.load() == 0) {
        return false;
    }
    ran_out = true;
    void *block = reserve_block.exchange(nullptr);
    if (block == nullptr) {
        return false;
    }
    munmap(block, kReserveSize);
    return true;
}

void *reserved_malloc(void *context, std::size_t size) {
    auto *inner = static_cast<PyMemAllocatorEx *>(context);
    void *memory = inner->malloc(inner->ctx, size);
    if (memory == nullptr && spend_reserve()) {
        memory = inner->malloc(inner->ctx, size);
    }
    return memory;
}

void *reserved_calloc(void *context, std::size_t count, std::size_t size) {
    auto *inner = static_cast<PyMemAllocatorEx *>(context);
    void *memory = inner->calloc(inner->ctx, count, size);
    if (memory == nullptr && spend_reserve()) {
        memory = inner->calloc(inner->ctx, count, size);
    }
    return memory;
}

void *reserved_realloc(void *context, void *old, std::size_t size) {
    auto *inner = static_cast<PyMemAllocatorEx *>(context);
    void *memory = inner->realloc(inner->ctx, old, size);
    if (memory == nullptr && spend_reserve()) {
        memory = inner->realloc(inner->ctx, old, size);
    }
    return memory;
}

// C++'s own allocations (the module's, pybind11's) fail past Python's allocator: operator new
// calls this and tries again where it returns.
std::new_handler outer_handler = nullptr;

void reserved_new_handler() {
    if (!spend_reserve()) {
        throw std::bad_alloc();
    }
}

void reserved_free(void *context, void *memory) {
    auto *inner = static_cast<PyMemAllocatorEx *>(context);
    inner->free(inner->ctx, memory);
}

PyMemAllocatorEx reserved_allocator(int at) {
    return {&wrapped[at], reserved_malloc, reserved_calloc, reserved_realloc, reserved_free};
}

// Puts the wrapping allocator in front of each domain's, and the handler in front of C++'s.
void install() {
    std::new_handler outer = std::set_new_handler(reserved_new_handler);
    if (outer != reserved_new_handler) {
        outer_handler = outer;
    }
    for (int at = 0; at < kDomainCount; ++at) {
        if (installed[at]) {
            continue;
        }
        PyMem_GetAllocator(kDomains[at], &wrapped[at]);
        PyMemAllocatorEx reserved = reserved_allocator(at);
        PyMem_SetAllocator(kDomains[at], &reserved);
        installed[at] = true;
    }
}

// Takes the wrapping allocator out again where it is still in front; where another hook
// (tracemalloc's) was put in front of it since and passes to it, it stays, passing everything on.
void uninstall() {
    if (std::get_new_handler() == reserved_new_handler) {
        std::set_new_handler(outer_handler);
    }
    for (int at = 1; at < kDomainCount; ++at) {
        PyMemAllocatorEx current;
        PyMem_GetAllocator(kDomains[at], &current);
        if (installed[at] && current.malloc == reserved_malloc && current.ctx == &wrapped[at]) {
            PyMem_SetAllocator(kDomains[at], &wrapped[at]);
            installed[at] = false;
        }
    }
}

}  // namespace

MemoryReserve::MemoryReserve() {
    if (holders.fetch_add(1) > 0) {
        return;
    }
    ran_out = false;
    // As much again must be free beside it: what allocates past Python's allocators (a compression
    // library's own malloc) finds no reserve to free.
    void *block = mmap(nullptr, 2 * kReserveSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        ran_out = true;
        block = nullptr;
    } else {
        munmap(static_cast<char *>(block) + kReserveSize, kReserveSize);
    }
    reserve_block = block;
    install();
}

MemoryReserve::~MemoryReserve() {
    if (holders.fetch_sub(1) > 1) {
        return;
    }
    uninstall();
    void *block = reserve_block.exchange(nullptr);
    if (block != nullptr) {
        munmap(block, kReserveSize);
    }
}

bool memory_ran_out() { return ran_out.load(); }

void spend_memory_reserve() { spend_reserve(); }

}  // namespace qv
