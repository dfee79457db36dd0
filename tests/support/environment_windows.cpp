// Test support: the environment through the C runtime's _putenv_s, where an
// empty value removes the variable.
#include <cstdlib>
#include <ctime>

#include "support/environment.h"

namespace testsupport {

void setEnvironment(const char* name, const char* value) { ::_putenv_s(name, value); }

void unsetEnvironment(const char* name) { ::_putenv_s(name, ""); }

void rereadTimeZone() { ::_tzset(); }

}  // namespace testsupport
