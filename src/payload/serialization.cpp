// Thrift binary encoding of the push structures. Decoding uses a protocol
// reader of our own over the runtime's memory buffer, bounded by the input:
// no claimed length makes it allocate beyond what it was given, and no wire
// byte becomes a TType value the enumeration cannot hold.
#include "payload/serialization.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tarvo {

namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::protocol::TVirtualProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
namespace wire = apache::thrift::protocol;

// The read side of the binary protocol over a memory buffer that observes the
// caller's bytes (read in place, one fresh buffer per decode).
// The runtime's reader casts any type byte to TType (undefined behaviour for
// values the enumeration cannot hold), sizes a string to its claimed length
// before finding the input short, and checks container counts against a
// message budget rather than the input. This one checks first:
// - a string or container whose claimed size does not fit in the bytes that
//   remain fails before anything is allocated (every element counts at least
//   one byte, whatever its type);
// - a field type byte outside the protocol fails the decode (the runtime
//   could only have failed to skip it); a container's element type byte is
//   not checked (the structures read their elements as they declare them),
//   and one outside the enumeration becomes T_VOID, which no structure
//   expects and the generic skip refuses.
// Writing is not supported (TProtocolDefaults raises).
class InputProtocol : public TVirtualProtocol<InputProtocol> {
public:
    explicit InputProtocol(std::shared_ptr<TMemoryBuffer> input)
        : TVirtualProtocol<InputProtocol>(input), m_input(input.get()) {}

    uint32_t readStructBegin(std::string&) { return 0; }
    uint32_t readStructEnd() { return 0; }
    uint32_t readFieldEnd() { return 0; }
    uint32_t readMapEnd() { return 0; }
    uint32_t readListEnd() { return 0; }
    uint32_t readSetEnd() { return 0; }

    uint32_t readFieldBegin(std::string&, TType& type, int16_t& id) {
        const std::uint8_t code = take<std::uint8_t>();
        if (code == wire::T_STOP) {
            type = wire::T_STOP;
            id = 0;
            return 1;
        }
        if (minimumSize(code) == 0)
            throw TProtocolException(TProtocolException::INVALID_DATA, "unknown field type");
        type = static_cast<TType>(code);
        id = static_cast<int16_t>(take<std::uint16_t>());
        return 3;
    }

    uint32_t readMapBegin(TType& keyType, TType& valueType, uint32_t& size) {
        const std::uint8_t key = take<std::uint8_t>();
        const std::uint8_t value = take<std::uint8_t>();
        keyType = elementType(key);
        valueType = elementType(value);
        size = count(elementSize(key) + elementSize(value));
        return 6;
    }

    uint32_t readListBegin(TType& elemType, uint32_t& size) {
        const std::uint8_t element = take<std::uint8_t>();
        elemType = elementType(element);
        size = count(elementSize(element));
        return 5;
    }

    uint32_t readSetBegin(TType& elemType, uint32_t& size) { return readListBegin(elemType, size); }

    using TVirtualProtocol<InputProtocol>::readBool;  // the std::vector<bool> form
    uint32_t readBool(bool& value) {
        value = take<std::uint8_t>() != 0;
        return 1;
    }
    uint32_t readByte(int8_t& value) {
        value = static_cast<int8_t>(take<std::uint8_t>());
        return 1;
    }
    uint32_t readI16(int16_t& value) {
        value = static_cast<int16_t>(take<std::uint16_t>());
        return 2;
    }
    uint32_t readI32(int32_t& value) {
        value = static_cast<int32_t>(take<std::uint32_t>());
        return 4;
    }
    uint32_t readI64(int64_t& value) {
        value = static_cast<int64_t>(take<std::uint64_t>());
        return 8;
    }
    uint32_t readDouble(double& value) {
        const std::uint64_t bits = take<std::uint64_t>();
        std::memcpy(&value, &bits, sizeof value);
        return 8;
    }
    uint32_t readString(std::string& value) {
        const int32_t length = static_cast<int32_t>(take<std::uint32_t>());
        if (length < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (static_cast<std::size_t>(length) > remaining())
            throw TTransportException(TTransportException::END_OF_FILE, "string longer than the input");
        uint32_t available = static_cast<uint32_t>(length);
        const std::uint8_t* bytes = m_input->borrow(nullptr, &available);
        value.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        m_input->consume(static_cast<uint32_t>(length));
        return 4 + static_cast<uint32_t>(length);
    }
    uint32_t readBinary(std::string& value) { return readString(value); }

private:
    std::size_t remaining() const { return m_input->available_read(); }

    // A big-endian unsigned number of the type's width.
    template <class Unsigned>
    Unsigned take() {
        std::uint8_t bytes[sizeof(Unsigned)];
        m_input->readAll(bytes, sizeof bytes);  // END_OF_FILE when the input ends early
        Unsigned value = 0;
        for (std::uint8_t b : bytes) value = static_cast<Unsigned>((value << 8) | b);
        return value;
    }

    // Bytes a value of the wire type takes at least; 0 for codes that are no
    // field type of the protocol (stop included).
    static std::size_t minimumSize(std::uint8_t code) {
        switch (code) {
            case wire::T_BOOL:
            case wire::T_BYTE:
            case wire::T_STRUCT:
                return 1;
            case wire::T_I16:
                return 2;
            case wire::T_I32:
            case wire::T_STRING:
                return 4;
            case wire::T_LIST:
            case wire::T_SET:
                return 5;
            case wire::T_MAP:
                return 6;
            case wire::T_I64:
            case wire::T_DOUBLE:
                return 8;
            default:
                return 0;
        }
    }
    static std::size_t elementSize(std::uint8_t code) {
        const std::size_t size = minimumSize(code);
        return size == 0 ? 1 : size;
    }
    static TType elementType(std::uint8_t code) {
        return code <= wire::T_UTF16 ? static_cast<TType>(code) : wire::T_VOID;
    }

    uint32_t count(std::size_t elementBytes) {
        const int32_t claimed = static_cast<int32_t>(take<std::uint32_t>());
        if (claimed < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (static_cast<std::uint64_t>(claimed) * elementBytes > remaining())
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "container larger than the input");
        return static_cast<uint32_t>(claimed);
    }

    TMemoryBuffer* m_input;
};

// A shared_ptr that does not own: the runtime insists on shared_ptrs, but
// the decoder's buffer and its configuration live on the stack of one call.
template <class T>
std::shared_ptr<T> unowned(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

// The write side, one per thread and reused: building the buffer and the
// protocol costs more allocations than encoding an acknowledgement. A
// buffer that grew past kWriterKeep for a large structure is replaced by a
// fresh one afterwards, so a thread does not keep it.
class Writer {
public:
    static constexpr uint32_t kInitialSize = 1024;
    static constexpr uint32_t kWriterKeep = 64 * 1024;

    Writer() : m_buffer(std::make_shared<TMemoryBuffer>(kInitialSize)), m_protocol(m_buffer) {}

    void write(const apache::thrift::TBase& value, std::string& bytes) {
        m_buffer->resetBuffer();
        try {
            value.write(&m_protocol);
            uint8_t* start = nullptr;
            uint32_t size = 0;
            m_buffer->getBuffer(&start, &size);
            bytes.assign(reinterpret_cast<const char*>(start), size);
        } catch (...) {
            m_buffer->resetBuffer(kInitialSize);
            throw;
        }
        if (bytes.size() > kWriterKeep) m_buffer->resetBuffer(kInitialSize);
    }

private:
    std::shared_ptr<TMemoryBuffer> m_buffer;
    apache::thrift::protocol::TBinaryProtocolT<TMemoryBuffer> m_protocol;
};

thread_local Writer t_writer;

// A transport that appends to the caller's string: serializeStructInto
// writes straight into a buffer the caller reuses, with no copy out.
class StringSink : public apache::thrift::transport::TVirtualTransport<StringSink> {
public:
    void target(std::string* out) { m_out = out; }
    void write(const uint8_t* bytes, uint32_t length) {
        m_out->append(reinterpret_cast<const char*>(bytes), length);
    }

private:
    std::string* m_out = nullptr;
};

// The protocol over the sink, one per thread.
class SinkWriter {
public:
    SinkWriter() : m_sink(std::make_shared<StringSink>()), m_protocol(m_sink) {}

    void write(const apache::thrift::TBase& value, std::string& bytes) {
        bytes.clear();
        m_sink->target(&bytes);
        value.write(&m_protocol);
    }

private:
    std::shared_ptr<StringSink> m_sink;
    apache::thrift::protocol::TBinaryProtocolT<StringSink> m_protocol;
};

thread_local SinkWriter t_sinkWriter;

}  // namespace

std::string serializeStruct(const apache::thrift::TBase& value) {
    std::string bytes;
    t_writer.write(value, bytes);
    return bytes;
}

void serializeStructInto(const apache::thrift::TBase& value, std::string& bytes) {
    t_sinkWriter.write(value, bytes);
}

bool deserializeStruct(std::string_view bytes, apache::thrift::TBase& value) {
    if (bytes.size() > INT_MAX) return false;
    try {
        // The buffer's message budget is the input itself, so a long input
        // never meets the runtime's fixed 100 MB default; the nesting limit
        // stays at its default of 64.
        TConfiguration config(static_cast<int>(bytes.size()));
        TMemoryBuffer input(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                            static_cast<uint32_t>(bytes.size()), TMemoryBuffer::OBSERVE, unowned(config));
        InputProtocol protocol(unowned(input));
        value.read(&protocol);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tarvo
