// Test helper: the largest single operator-new allocation made on this
// thread while a probe is alive (the test binary replaces operator new).
#ifndef TARVO_TESTS_PAYLOAD_ALLOCATION_PROBE_H
#define TARVO_TESTS_PAYLOAD_ALLOCATION_PROBE_H

#include <cstddef>

namespace tarvo::test {

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
};

}  // namespace tarvo::test

#endif  // TARVO_TESTS_PAYLOAD_ALLOCATION_PROBE_H
