// Helpers shared by the C interface's files: the catch-all guard that keeps
// exceptions inside the library, and the conversions between tarvo_string
// and std::string.
#ifndef TARVO_API_C_BRIDGE_H
#define TARVO_API_C_BRIDGE_H

#include <new>
#include <string>

#include "tarvo/push_c.h"

namespace tarvo {
namespace capi {

// Thrown by the conversions for an argument the C caller got wrong; the guard
// turns it into TARVO_ERROR_INVALID_ARGUMENT.
struct InvalidArgument {};

// Runs `body` (which returns an int result) and maps every exception to a
// result value, so that nothing unwinds into a C caller.
template <class Body>
int guard(Body body) noexcept {
    try {
        return body();
    } catch (const InvalidArgument&) {
        return TARVO_ERROR_INVALID_ARGUMENT;
    } catch (const std::bad_alloc&) {
        return TARVO_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return TARVO_ERROR_INTERNAL;
    }
}

// A copy of a caller's text; a null `data` with a non-zero length is refused.
inline std::string toStd(tarvo_string text) {
    if (text.data == nullptr) {
        if (text.length != 0) throw InvalidArgument();
        return std::string();
    }
    return std::string(text.data, text.length);
}

// A view of a library text for a callback: valid while `text` lives, and
// NUL-terminated.
inline tarvo_string view(const std::string& text) { return tarvo_string{text.c_str(), text.size()}; }

// Throws InvalidArgument for a null pointer the call needs.
template <class T>
T* required(T* pointer) {
    if (pointer == nullptr) throw InvalidArgument();
    return pointer;
}

}  // namespace capi
}  // namespace tarvo

#endif  // TARVO_API_C_BRIDGE_H
