// Replacement operator new/delete for the payload tests, recording the size
// of the largest request while an AllocationProbe is alive on the thread.
#include "allocation_probe.h"

#include <cstdlib>
#include <new>

namespace {

// Sends each replaced operator new through allocate(), which notes the request size while a probe
// is alive and then takes the memory from malloc, so each operator delete can return it with free.
// Flag and maximum are thread-local, so other threads neither change the result nor need a lock.
thread_local bool t_probing = false;
thread_local std::size_t t_largest = 0;

void* allocate(std::size_t size) {
    if (t_probing && size > t_largest) t_largest = size;
    // malloc(0) may return null, which would be taken for a failure here, so a request for 0 bytes
    // asks for 1.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace tarvo::test {

AllocationProbe::AllocationProbe() {
    t_largest = 0;
    t_probing = true;
}
AllocationProbe::~AllocationProbe() { t_probing = false; }
std::size_t AllocationProbe::largest() const { return t_largest; }

}  // namespace tarvo::test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The function is noexcept, so a bad_alloc leaving it would end the program.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
