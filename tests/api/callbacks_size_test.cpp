// The versioned callback table of the C interface: hosts compiled against
// the 1.0 table and against a larger, later one are served; a size below
// the 1.0 members is refused and leaves the table in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "api/c_session.h"
#include "support/local_service.h"
#include "tarvo/push_c.h"

namespace {

using namespace capitest;

// The table as a 1.0 host compiled it: these members and no others.
struct HostTable10 {
    size_t struct_size;
    void* user;
    void (*on_register_device)(void*, int, const tarvo_error*, const tarvo_login_info*);
    void (*on_connection_changed)(void*, int, int, const tarvo_error*);
    void (*on_register_app)(void*, int, const tarvo_error*, const tarvo_reg_info*);
    void (*on_unregister_app)(void*, int, const tarvo_error*);
    void (*on_message)(void*, const tarvo_message*);
    void (*on_subscribe)(void*, int, const tarvo_error*, const tarvo_string*);
    void (*on_unsubscribe)(void*, int, const tarvo_error*, const tarvo_string*);
    void (*on_set_alias)(void*, int, const tarvo_error*, const tarvo_string*);
    void (*on_unset_alias)(void*, int, const tarvo_error*, const tarvo_string*);
};
static_assert(sizeof(HostTable10) == TARVO_CALLBACKS_SIZE_1_0, "the 1.0 members");

// The table of a host compiled against a later header: callbacks this
// library does not know follow the known ones. Calling one would crash.
struct FutureTable {
    tarvo_callbacks known;
    void (*on_later_event)(void*, int);
    void (*on_even_later_event)(void*);
};

// A table filled as a host of that layout fills it, with `struct_size` as given.
template <class Table>
Table hostTable(RecordingHandler* handler, size_t structSize) {
    const tarvo_callbacks recording = recordingTable(handler);
    Table table;
    std::memset(&table, 0x5a, sizeof table);  // what the host leaves unset is garbage
    std::memcpy(&table, &recording, std::min(sizeof table, sizeof recording));
    std::memcpy(&table, &structSize, sizeof structSize);
    return table;
}

TEST(CApi, CallbackTableSizes) {
    LocalService service;
    const struct {
        const char* what;
        size_t size;
        int result;
    } cases[] = {
        {"1.0 host", sizeof(HostTable10), TARVO_SUCCESS},
        {"host of this header", sizeof(tarvo_callbacks), TARVO_SUCCESS},
        {"later host", sizeof(FutureTable), TARVO_SUCCESS},
        {"one member short of 1.0", TARVO_CALLBACKS_SIZE_1_0 - sizeof(void*), TARVO_ERROR_INVALID_ARGUMENT},
        {"size left zero", 0, TARVO_ERROR_INVALID_ARGUMENT},
    };
    int device = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a table that records into `before`; a
        // refused one must leave it in force.
        RecordingHandler before;
        RecordingHandler given;
        tarvo_client* client = tarvo_client_create();
        ASSERT_NE(client, nullptr);
        const tarvo_callbacks first = recordingTable(&before);
        ASSERT_EQ(tarvo_client_set_callbacks(client, &first), TARVO_SUCCESS);
        const FutureTable future = hostTable<FutureTable>(&given, c.size);
        EXPECT_EQ(tarvo_client_set_callbacks(client, &future.known), c.result);

        const tarvo::PushAppInfo app = LocalService::app("c-size-" + std::to_string(++device));
        const tarvo_app_info a = cApp(app);
        ASSERT_EQ(tarvo_client_register_device(client, &a), TARVO_SUCCESS);
        RecordingHandler& answered = c.result == TARVO_SUCCESS ? given : before;
        EXPECT_EQ(answered.waitFor("registerDevice").a, TARVO_SUCCESS);
        EXPECT_EQ(tarvo_client_destroy(client), TARVO_SUCCESS);
        EXPECT_EQ((c.result == TARVO_SUCCESS ? before : given).count("registerDevice"), 0u);
    }
}

// A 1.0 host's table of exactly its own size (nothing readable after it).
TEST(CApi, OneZeroTableIsReadWithinItsSize) {
    LocalService service;
    RecordingHandler handler;
    auto* table = new HostTable10(hostTable<HostTable10>(&handler, sizeof(HostTable10)));
    tarvo_client* client = tarvo_client_create();
    ASSERT_EQ(tarvo_client_set_callbacks(client, reinterpret_cast<const tarvo_callbacks*>(table)),
              TARVO_SUCCESS);
    delete table;  // the library keeps a copy
    const tarvo::PushAppInfo app = LocalService::app("c-size-exact");
    const tarvo_app_info a = cApp(app);
    ASSERT_EQ(tarvo_client_register_device(client, &a), TARVO_SUCCESS);
    EXPECT_EQ(handler.waitFor("registerDevice").a, TARVO_SUCCESS);
    EXPECT_EQ(tarvo_client_destroy(client), TARVO_SUCCESS);
}

}  // namespace
