// Encoding and decoding of the push structures (Thrift binary protocol,
// struct encoding only: no message header, no length prefix).
#ifndef TARVO_PAYLOAD_SERIALIZATION_H
#define TARVO_PAYLOAD_SERIALIZATION_H

#include <string>
#include <string_view>

#include "payload/push_types.h"

namespace tarvo {

// The bytes of `value`: a growable memory buffer (one per thread, emptied per
// call), the binary protocol with its default settings (strict writing), and
// one copy of the buffer out. Optional fields go out only when their presence flag is
// set. Throws only on resource exhaustion.
std::string serializeStruct(const apache::thrift::TBase& value);

// serializeStruct into `bytes`, whose storage is reused: the protocol
// appends to it directly (no buffer in between, no copy out). On a throw its
// content is unspecified.
void serializeStructInto(const apache::thrift::TBase& value, std::string& bytes);

// Fills `value` from `bytes`, read in place (the caller's bytes are observed,
// not copied; a fresh transport per call). True when the structure decoded
// with every required field present; false on any error: input ending early,
// a negative or oversized length, a missing required field, nesting deeper
// than the runtime's limit. A string, list or map whose claimed length does
// not fit in the bytes that remain fails before anything is allocated for
// it. Unknown fields and fields of an unexpected wire type are skipped, and
// bytes after the outermost stop byte are ignored. On false `value` may be
// partly filled and is to be discarded. Never throws.
bool deserializeStruct(std::string_view bytes, apache::thrift::TBase& value);

}  // namespace tarvo

#endif  // TARVO_PAYLOAD_SERIALIZATION_H
