// IdGenerator and randomString over one process-wide private engine.
#include "util/ids.h"

#include <mutex>
#include <random>

#include "util/thread_annotations.h"

namespace tarvo {
namespace {

// A private engine seeded once, not the C library's rand(): reseeding a shared
// generator with the time would make every text of the same second identical
// and disturb the host's own use of it.
struct Engine {
    Mutex mutex;
    std::mt19937 gen GUARDED_BY(mutex);
    Engine() {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        gen.seed(seq);
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

}  // namespace

std::string randomString(std::size_t n) {
    std::uniform_int_distribution<int> kind(0, 2);
    std::uniform_int_distribution<int> letter(0, 25);
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    out.reserve(n);
    Engine& e = engine();
    MutexLock lock(e.mutex);
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind(e.gen)) {
            case 1:
                out.push_back(static_cast<char>('A' + letter(e.gen)));
                break;
            case 2:
                out.push_back(static_cast<char>('a' + letter(e.gen)));
                break;
            default:
                out.push_back(static_cast<char>('0' + digit(e.gen)));
                break;
        }
    }
    return out;
}

double randomUnit() {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Engine& e = engine();
    MutexLock lock(e.mutex);
    return unit(e.gen);
}

IdGenerator::IdGenerator() : m_idPrefix(randomString(5)) {}

std::string IdGenerator::next() {
    // Atomic arithmetic wraps instead of overflowing; ids stay unique for
    // 2^32 calls, far beyond a session's life.
    const std::int32_t n = ++m_counter;
    return m_idPrefix + "-" + std::to_string(n);
}

}  // namespace tarvo
