// Test support: the process's environment variables, on every platform the
// tests build on (environment_posix.cpp, environment_windows.cpp).
#ifndef TARVO_TESTS_SUPPORT_ENVIRONMENT_H
#define TARVO_TESTS_SUPPORT_ENVIRONMENT_H

namespace testsupport {

// Sets `name` to `value`, replacing any value it had.
void setEnvironment(const char* name, const char* value);

// Removes `name` from the environment; a name that is not set stays unset.
void unsetEnvironment(const char* name);

// Reads the local time zone again from TZ (after a change of TZ).
void rereadTimeZone();

}  // namespace testsupport

#endif
