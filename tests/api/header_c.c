/* The C interface's header compiled as C99 and as C++ with every warning an
 * error: it must need nothing from the other language. */
#include "tarvo/push_c.h"

int tarvo_header_check(void) {
    tarvo_callbacks table;
    tarvo_string text = tarvo_str("news");
    tarvo_connection_state state;
    state.struct_size = sizeof state;
    memset(&table, 0, sizeof table);
    table.struct_size = sizeof table;
    return (int)text.length + (int)(state.struct_size == 0) +
           (table.user == NULL ? TARVO_SUCCESS : TARVO_ERROR_INTERNAL);
}
