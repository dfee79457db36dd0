// Test support: whether a descriptor the library hands out (an eventfd on
// Linux, a SOCKET cast to int on Windows) has something to read, without
// waiting (descriptor_posix.cpp, descriptor_windows.cpp).
#ifndef TARVO_TESTS_SUPPORT_DESCRIPTOR_H
#define TARVO_TESTS_SUPPORT_DESCRIPTOR_H

namespace testsupport {

// True when reading `descriptor` would not block right now.
bool readable(int descriptor);

}  // namespace testsupport

#endif
