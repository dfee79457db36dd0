// Thrift's build configuration for the Windows build: the C runtime headers
// MinGW-w64 has, and nothing of POSIX. Found before Debian's (Linux) one.
#ifndef TARVO_THRIFT_CONFIG_H
#define TARVO_THRIFT_CONFIG_H

#define HAVE_CXX11 1
#define HAVE_INTTYPES_H 1
#define HAVE_LIMITS_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDDEF_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_MALLOC_H 1

#endif  // TARVO_THRIFT_CONFIG_H
