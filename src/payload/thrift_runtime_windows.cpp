// The few pieces of the Thrift C++ runtime that the generated structures and
// serialization.cpp link, for the Windows build, where no libthrift exists:
// the memory buffer's slow paths, the protocol's destructor and skip, and
// the transport exception's text. Everything else the code uses is inline in
// Debian's Thrift headers. The same bytes as libthrift's (checked on Linux by
// test_payload_thrift_runtime, which links this file instead of libthrift).
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace apache {
namespace thrift {

namespace protocol {

TProtocol::~TProtocol() = default;

uint32_t TProtocol::skip_virt(TType type) { return ::apache::thrift::protocol::skip(*this, type); }

}  // namespace protocol

namespace transport {

const char* TTransportException::what() const noexcept {
    if (!message_.empty()) return message_.c_str();
    switch (type_) {
        case UNKNOWN:
            return "TTransportException: Unknown transport exception";
        case NOT_OPEN:
            return "TTransportException: Transport not open";
        case TIMED_OUT:
            return "TTransportException: Timed out";
        case END_OF_FILE:
            return "TTransportException: End of file";
        case INTERRUPTED:
            return "TTransportException: Interrupted";
        case BAD_ARGS:
            return "TTransportException: Invalid arguments";
        case CORRUPTED_DATA:
            return "TTransportException: Corrupted Data";
        case INTERNAL_ERROR:
            return "TTransportException: Internal error";
        default:
            return "TTransportException: (Invalid exception type)";
    }
}

// What can be read is what was written: rBound_ follows wBase_ here, and the
// read pointer moves past what is given.
void TMemoryBuffer::computeRead(uint32_t len, uint8_t** out_start, uint32_t* out_give) {
    rBound_ = wBase_;
    const uint32_t give = std::min(len, available_read());
    *out_start = rBase_;
    *out_give = give;
    rBase_ += give;
}

uint32_t TMemoryBuffer::readSlow(uint8_t* buf, uint32_t len) {
    uint8_t* start = nullptr;
    uint32_t give = 0;
    computeRead(len, &start, &give);
    if (give > 0) std::memcpy(buf, start, give);
    return give;
}

uint32_t TMemoryBuffer::readAppendToString(std::string& str, uint32_t len) {
    if (buffer_ == nullptr) return 0;
    uint8_t* start = nullptr;
    uint32_t give = 0;
    computeRead(len, &start, &give);
    str.append(reinterpret_cast<char*>(start), give);
    return give;
}

// Grows an owned buffer to the next power of two that holds `len` more bytes
// (at most the maximum size); an observed buffer cannot grow.
void TMemoryBuffer::ensureCanWrite(uint32_t len) {
    const uint32_t avail = available_write();
    if (len <= avail) return;
    if (!owner_) throw TTransportException("Insufficient space in external MemoryBuffer");
    const uint64_t required = static_cast<uint64_t>(len) + (bufferSize_ - avail);
    if (required > maxBufferSize_)
        throw TTransportException(
            TTransportException::BAD_ARGS,
            "Internal buffer size overflow when requesting a buffer of size " + std::to_string(required));
    uint64_t size = 1;
    while (size < required) size <<= 1;
    size = std::min<uint64_t>(size, maxBufferSize_);
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer_, static_cast<std::size_t>(size)));
    if (grown == nullptr) throw std::bad_alloc();
    rBase_ = grown + (rBase_ - buffer_);
    rBound_ = grown + (rBound_ - buffer_);
    wBase_ = grown + (wBase_ - buffer_);
    wBound_ = grown + size;
    buffer_ = grown;
    bufferSize_ = static_cast<uint32_t>(size);
}

void TMemoryBuffer::writeSlow(const uint8_t* buf, uint32_t len) {
    ensureCanWrite(len);
    std::memcpy(wBase_, buf, len);
    wBase_ += len;
}

void TMemoryBuffer::wroteBytes(uint32_t len) {
    if (len > available_write()) throw TTransportException("Client wrote more bytes than size of buffer.");
    wBase_ += len;
}

const uint8_t* TMemoryBuffer::borrowSlow(uint8_t*, uint32_t* len) {
    rBound_ = wBase_;
    if (available_read() >= *len) {
        *len = available_read();
        return rBase_;
    }
    return nullptr;
}

}  // namespace transport
}  // namespace thrift
}  // namespace apache
