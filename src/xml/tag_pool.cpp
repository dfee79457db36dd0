// Per-thread caches of freed element and attribute blocks. A received stanza
// is a tree of a handful of nodes built and deleted together; reusing their
// blocks keeps that off the general allocator's slow paths. Under
// AddressSanitizer the cache is off so that every use after free is caught.
#include <cstddef>
#include <new>

#include "xml/tag.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVO_TAG_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_TAG_CACHE 0
#endif
#endif
#ifndef TARVO_TAG_CACHE
#define TARVO_TAG_CACHE 1
#endif

namespace xmpp {

namespace {

#if TARVO_TAG_CACHE

// Blocks kept per thread and size; beyond that they go back at once.
constexpr unsigned kMaxCached = 256;

struct Block {
    Block* next;
};

// Trivially destructible, so it stays usable while the thread's other
// thread-local objects are destroyed; `closed` then sends every block back.
struct Cache {
    Block* head;
    unsigned count;
    bool closed;
};

template <int Kind>
Cache& cache() {
    thread_local Cache s_cache{nullptr, 0, false};
    return s_cache;
}

template <int Kind>
struct CacheCloser {
    ~CacheCloser() {
        Cache& c = cache<Kind>();
        while (c.head) {
            Block* block = c.head;
            c.head = block->next;
            ::operator delete(block);
        }
        c.count = 0;
        c.closed = true;
    }
    bool armed = false;
};

template <int Kind>
void* take(std::size_t size) {
    Cache& c = cache<Kind>();
    if (c.head) {
        Block* block = c.head;
        c.head = block->next;
        --c.count;
        return block;
    }
    return ::operator new(size);
}

template <int Kind>
void give(void* block) {
    Cache& c = cache<Kind>();
    if (c.closed || c.count >= kMaxCached) {
        ::operator delete(block);
        return;
    }
    thread_local CacheCloser<Kind> s_closer;  // flushes the cache at thread exit
    s_closer.armed = true;
    auto* b = static_cast<Block*>(block);
    b->next = c.head;
    c.head = b;
    ++c.count;
}

#endif

enum { TagBlocks = 0, AttributeBlocks = 1 };

}  // namespace

void* Tag::operator new(std::size_t size) {
#if TARVO_TAG_CACHE
    if (size == sizeof(Tag)) return take<TagBlocks>(size);
#endif
    return ::operator new(size);
}

void Tag::operator delete(void* block, std::size_t size) {
#if TARVO_TAG_CACHE
    if (size == sizeof(Tag)) return give<TagBlocks>(block);
#endif
    (void)size;
    ::operator delete(block);
}

void* Tag::Attribute::operator new(std::size_t size) {
#if TARVO_TAG_CACHE
    if (size == sizeof(Attribute)) return take<AttributeBlocks>(size);
#endif
    return ::operator new(size);
}

void Tag::Attribute::operator delete(void* block, std::size_t size) {
#if TARVO_TAG_CACHE
    if (size == sizeof(Attribute)) return give<AttributeBlocks>(block);
#endif
    (void)size;
    ::operator delete(block);
}

}  // namespace xmpp
