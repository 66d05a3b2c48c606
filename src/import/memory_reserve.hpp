// Memory held back while an archive's headers are read, so that running out of memory there ends
// in the archive's refusal. Where no memory at all is left, the interpreter cannot always raise
// the error (unwinding an exception may itself need memory, and then tries again for ever): while
// a reserve is held, the first allocation of Python's that fails frees it and is tried again, and
// reading goes on with room to spare until it next asks memory_ran_out.
#pragma once

namespace qv {

class MemoryReserve {
public:
    MemoryReserve();
    ~MemoryReserve();
    MemoryReserve(const MemoryReserve &) = delete;
    MemoryReserve &operator=(const MemoryReserve &) = delete;
};

// Whether an allocation failed while a reserve was held, or the reserve itself could not be made.
bool memory_ran_out();

// Frees the reserve where one is held, after an allocation that does not pass Python's allocator
// (C++'s own) failed: the refusal is made with room to spare.
void spend_memory_reserve();

}  // namespace qv
