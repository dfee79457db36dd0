// Thrift binary encoding of the push structures, with decoding bounded by the
// input: no claimed length makes the decoder allocate beyond what it was given.
#include "payload/serialization.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace tarvo {

namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TList;
using apache::thrift::protocol::TMap;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TSet;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// The caller's bytes, observed. The binary protocol asks to borrow a string's
// bytes before it sizes the string; the stock buffer answers "not here" for
// a length beyond its end, and the protocol then allocates the claimed length
// before it finds the input short. This one refuses instead.
class InputBuffer : public TMemoryBuffer {
public:
    InputBuffer(std::string_view bytes, std::shared_ptr<TConfiguration> config)
        : TMemoryBuffer(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                        static_cast<uint32_t>(bytes.size()), TMemoryBuffer::OBSERVE,
                        std::move(config)) {}

protected:
    const uint8_t* borrowSlow(uint8_t* buf, uint32_t* len) override {
        if (const uint8_t* bytes = TMemoryBuffer::borrowSlow(buf, len)) return bytes;
        throw TTransportException(TTransportException::END_OF_FILE,
                                  "claimed string length exceeds the input");
    }
};

// The binary protocol with container counts checked against the bytes that
// remain. The runtime's own check counts zero bytes per element of a void
// or stop type and compares with a message budget rather than the input, so
// a list header could still make the reader size a vector of 2^31 strings.
class InputProtocol : public TBinaryProtocolT<InputBuffer> {
public:
    explicit InputProtocol(std::shared_ptr<InputBuffer> buffer)
        : TBinaryProtocolT<InputBuffer>(buffer), m_buffer(buffer.get()) {}

    void checkReadBytesAvailable(TSet& set) override {
        require(set.size_, getMinSerializedSize(set.elemType_));
    }
    void checkReadBytesAvailable(TList& list) override {
        require(list.size_, getMinSerializedSize(list.elemType_));
    }
    void checkReadBytesAvailable(TMap& map) override {
        require(map.size_, getMinSerializedSize(map.keyType_) + getMinSerializedSize(map.valueType_));
    }

private:
    // Every element takes at least one byte, whatever its claimed type.
    void require(int count, int elementSize) {
        const std::uint64_t needed =
            std::uint64_t(std::max(count, 0)) * std::uint64_t(std::max(elementSize, 1));
        if (needed > m_buffer->available_read())
            throw TProtocolException(TProtocolException::SIZE_LIMIT,
                                     "claimed container size exceeds the input");
    }

    InputBuffer* m_buffer;
};

// A shared_ptr that does not own: the runtime insists on shared_ptrs, but
// the decoder's buffer and configuration live on the stack of one call.
template <class T>
std::shared_ptr<T> unowned(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

std::string serializeStruct(const apache::thrift::TBase& value) {
    auto buffer = std::make_shared<TMemoryBuffer>(1024);
    TBinaryProtocolT<TMemoryBuffer> protocol(buffer);
    value.write(&protocol);
    return buffer->getBufferAsString();
}

bool deserializeStruct(std::string_view bytes, apache::thrift::TBase& value) {
    if (bytes.size() > INT_MAX) return false;
    try {
        // The message budget is the input itself, so a long input never meets
        // the runtime's fixed 100 MB default.
        TConfiguration config(static_cast<int>(bytes.size()));
        InputBuffer buffer(bytes, unowned(config));
        InputProtocol protocol(unowned(buffer));
        value.read(&protocol);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tarvo
