// Test support: the environment through setenv and unsetenv.
#include <cstdlib>
#include <ctime>

#include "support/environment.h"

namespace testsupport {

void setEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }

void unsetEnvironment(const char* name) { ::unsetenv(name); }

void rereadTimeZone() { ::tzset(); }

}  // namespace testsupport
