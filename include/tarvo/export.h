/// \file
/// Export macro of the tarvo push library: dllexport/dllimport on Windows,
/// default visibility elsewhere (the library is built with hidden visibility).
#ifndef TARVO_EXPORT_H
#define TARVO_EXPORT_H

#if defined(TARVO_PUSH_STATIC)
#define TARVO_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(TARVO_PUSH_BUILDING)
#define TARVO_API __declspec(dllexport)
#else
#define TARVO_API __declspec(dllimport)
#endif
#else
#define TARVO_API __attribute__((visibility("default")))
#endif

/// \def TARVO_API
/// Marks what the library exports. Empty for a static build
/// (TARVO_PUSH_STATIC); dllexport or dllimport on Windows
/// (TARVO_PUSH_BUILDING inside the library); default visibility elsewhere.

#endif  // TARVO_EXPORT_H
