// Test support: readiness of a socket through WSAPoll.
#include <winsock2.h>

#include "support/descriptor.h"

namespace testsupport {

bool readable(int descriptor) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(descriptor);
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, 0) == 1 && (entry.revents & POLLRDNORM) != 0;
}

}  // namespace testsupport
