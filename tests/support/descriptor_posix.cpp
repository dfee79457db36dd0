// Test support: readiness through poll().
#include <poll.h>

#include "support/descriptor.h"

namespace testsupport {

bool readable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace testsupport
