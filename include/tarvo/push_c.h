/** \file
 * The C interface of the tarvo push client: the same library as tarvo/push.h,
 * for hosts and bindings that cannot use C++ types. C99 and C++ compatible. */
#ifndef TARVO_PUSH_C_H
#define TARVO_PUSH_C_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tarvo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Result values. 0..11 are the results the callbacks carry (the scale of the
 * C++ PushResult; 4 and 5 are never produced). The negative values are
 * returned by the functions of this interface only. */
enum {
    TARVO_SUCCESS = 0,              /**< tarvo::Success */
    TARVO_CANCELLED = 1,            /**< tarvo::Cancelled */
    TARVO_AUTH_FAILED = 2,          /**< tarvo::AuthFailed */
    TARVO_REGISTRATION_EXPIRED = 3, /**< tarvo::RegistrationExpired */
    TARVO_NETWORK_ERROR = 6,        /**< tarvo::NetworkError */
    TARVO_TIMEOUT = 7,              /**< tarvo::Timeout */
    TARVO_HTTP_ERROR = 8,           /**< tarvo::HttpError */
    TARVO_DISCONNECTED = 9,         /**< tarvo::Disconnected */
    TARVO_BAD_RESPONSE = 10,        /**< tarvo::BadResponse */
    TARVO_SERVER_ERROR = 11,        /**< tarvo::ServerError */

    /** A null handle or record, a null text with a non-zero length, an unknown
     * settings field or a value out of its field's range. */
    TARVO_ERROR_INVALID_ARGUMENT = -1,
    /** Memory for a copy or a result could not be had. */
    TARVO_ERROR_OUT_OF_MEMORY = -2,
    /** The library failed unexpectedly; the call had no effect. */
    TARVO_ERROR_INTERNAL = -3,
    /** tarvo_client_destroy or tarvo_client_set_callbacks would wait for a
     * callback running on the calling thread: called from a callback of the
     * same client, or from a callback while a callback of that client waits,
     * directly or through others, for this one (two clients on two I/O
     * threads ending each other: one call works, the other returns this).
     * The call had no effect. */
    TARVO_ERROR_IN_CALLBACK = -4
};

/** The name of a result value ("Success", "Timeout", "InvalidArgument", ...);
 * "Unknown" for a value outside the scale. A static string. */
TARVO_API const char* tarvo_result_name(int result);

/** The version text of the loaded library ("major.minor.patch"); static. */
TARVO_API const char* tarvo_version(void);

/** A byte string: `length` bytes at `data`, which may hold NUL bytes. A null
 * `data` is the empty text when `length` is 0. Texts the library passes to a
 * callback are also NUL-terminated (data[length] == 0). */
typedef struct tarvo_string {
    const char* data; /**< The first byte; may be null when length is 0. */
    size_t length;    /**< The number of bytes, without a terminating NUL. */
} tarvo_string;

/** A tarvo_string over a NUL-terminated text (null gives the empty text). */
static inline tarvo_string tarvo_str(const char* text) {
    tarvo_string s;
    s.data = text;
    s.length = text ? strlen(text) : 0;
    return s;
}

/** The application's identity (C++ tarvo::PushAppInfo), field for field.
 * The records of tarvo/push.h each have a C form: a host fills the ones it
 * passes in; the texts are copied before the call returns. */
typedef struct tarvo_app_info {
    tarvo_string app_version;  /**< tarvo::PushAppInfo::m_appVersion */
    tarvo_string package_name; /**< tarvo::PushAppInfo::m_packageName */
    tarvo_string app_id;       /**< tarvo::PushAppInfo::m_appId */
    tarvo_string app_token;    /**< tarvo::PushAppInfo::m_appToken */
    tarvo_string device_id;    /**< tarvo::PushAppInfo::m_deviceId */
    tarvo_string model;        /**< tarvo::PushAppInfo::m_model */
} tarvo_app_info;

/** Credentials of device registration (C++ tarvo::PushLoginInfo): passed to
 * on_register_device, kept by the host for every login. */
typedef struct tarvo_login_info {
    tarvo_string user_id;  /**< tarvo::PushLoginInfo::m_userId */
    tarvo_string token;    /**< tarvo::PushLoginInfo::m_token */
    tarvo_string security; /**< tarvo::PushLoginInfo::m_security */
    tarvo_string resource; /**< tarvo::PushLoginInfo::m_resource */
} tarvo_login_info;

/** The result of application registration (C++ tarvo::PushRegInfo): passed to
 * on_register_app, kept by the host for later logins. */
typedef struct tarvo_reg_info {
    tarvo_string reg_id;     /**< tarvo::PushRegInfo::m_regId */
    tarvo_string reg_secret; /**< tarvo::PushRegInfo::m_regSecret */
} tarvo_reg_info;

/** One delivered push message (C++ tarvo::TarvoMessage), passed to
 * on_message and valid during that call. */
typedef struct tarvo_message {
    int32_t message_type;    /**< 1 alias, 2 topic, 0 direct */
    tarvo_string message_id; /**< the message's id */
    tarvo_string alias;      /**< the alias it was sent to, or empty */
    tarvo_string topic;      /**< the topic it was sent to, or empty */
    tarvo_string category;   /**< the message's category */
    tarvo_string payload;    /**< the payload as sent: any bytes */
    int32_t notify_id;       /**< `notifyId` of its meta information */
    int32_t notify_type;     /**< `notifyType` of its meta information */
    int32_t pass_through;    /**< `passThrough` of its meta information */
} tarvo_message;

/** The detail of a result; a success carries 0 and the empty text. */
typedef struct tarvo_error {
    int32_t code;         /**< as tarvo::PushError::m_code */
    tarvo_string message; /**< as tarvo::PushError::m_message */
} tarvo_error;

/** A list of texts returned to the caller in one block: free it (items and
 * texts together) with one tarvo_free. Each text is NUL-terminated. */
typedef struct tarvo_string_list {
    size_t count;        /**< the number of texts */
    tarvo_string* items; /**< the texts, `count` of them */
} tarvo_string_list;

/** Frees a block the library returned (a list or a settings text); null is
 * harmless. */
TARVO_API void tarvo_free(void* block);

/** The callbacks of a client. Every pointer may be null (that callback is not
 * wanted); `user` is passed back as the first argument of each.
 *
 * Versions: a host sets struct_size to sizeof(tarvo_callbacks) as it compiled
 * it. Later 1.x versions add callbacks only after the last member; the
 * library reads only the members that fit in struct_size and treats the
 * missing trailing ones as null, and it ignores the bytes past the members it
 * knows (a host compiled against a newer header). A struct_size below
 * TARVO_CALLBACKS_SIZE_1_0 (the members of 1.0, up to on_unset_alias) is
 * refused with TARVO_ERROR_INVALID_ARGUMENT.
 *
 * Threading, as for the C++ PushHandler: callbacks arrive on the library's
 * I/O thread, one at a time; the only exception is the immediate
 * on_register_app of tarvo_client_register_app, which runs on the calling
 * thread. A callback may call every tarvo_client_* function of its client
 * except tarvo_client_set_callbacks and tarvo_client_destroy (those return
 * TARVO_ERROR_IN_CALLBACK there). On another client it may call those two as
 * well: they wait for that client's callbacks, or return
 * TARVO_ERROR_IN_CALLBACK where the wait would be for the calling one. The
 * records, errors and texts passed to a callback are valid only during the
 * call. */
typedef struct tarvo_callbacks {
    size_t struct_size; /**< sizeof(tarvo_callbacks) as the host compiled it */
    void* user;         /**< passed back as the first argument of each callback */
    /** Answers tarvo_client_register_device (C++
     * tarvo::PushHandler::onRegisterDevice): the login records on
     * TARVO_SUCCESS. */
    void (*on_register_device)(void* user, int result, const tarvo_error* error,
                               const tarvo_login_info* login_info);
    /** Login, loss and logout (tarvo::PushHandler::onConnectionChanged):
     * connected 1 or 0, with the result. */
    void (*on_connection_changed)(void* user, int connected, int result, const tarvo_error* error);
    /** Answers tarvo_client_register_app (tarvo::PushHandler::onRegisterApp);
     * may run at once on the calling thread. */
    void (*on_register_app)(void* user, int result, const tarvo_error* error, const tarvo_reg_info* reg_info);
    /** Answers tarvo_client_unregister_app, or reports TARVO_REGISTRATION_EXPIRED
     * (tarvo::PushHandler::onUnregisterApp). */
    void (*on_unregister_app)(void* user, int result, const tarvo_error* error);
    /** A push message (tarvo::PushHandler::onMessage). */
    void (*on_message)(void* user, const tarvo_message* message);
    /** Answers tarvo_client_subscribe with the topic. */
    void (*on_subscribe)(void* user, int result, const tarvo_error* error, const tarvo_string* topic);
    /** Answers tarvo_client_unsubscribe with the topic. */
    void (*on_unsubscribe)(void* user, int result, const tarvo_error* error, const tarvo_string* topic);
    /** Answers tarvo_client_set_alias with the alias. */
    void (*on_set_alias)(void* user, int result, const tarvo_error* error, const tarvo_string* alias);
    /** Answers tarvo_client_unset_alias with the alias. */
    void (*on_unset_alias)(void* user, int result, const tarvo_error* error, const tarvo_string* alias);
} tarvo_callbacks;

/** The size of the members of 1.0, the least struct_size accepted. */
#define TARVO_CALLBACKS_SIZE_1_0 (offsetof(tarvo_callbacks, on_unset_alias) + sizeof(void (*)(void)))

/** A push client: one session of tarvo/push.h's PushClient. Every function
 * may be called from any thread, also from several at once on one handle;
 * tarvo_client_destroy alone has a rule of its own (below). */
typedef struct tarvo_client tarvo_client;

/** A new client without callbacks; null when it cannot be made. */
TARVO_API tarvo_client* tarvo_client_create(void);

/** Stops the callbacks (a callback running on another thread is waited for,
 * the immediate on_register_app of a tarvo_client_register_app in progress
 * included), then ends the session and frees the handle. No callback of the
 * client runs after it returns. Null is harmless.
 *
 * What may overlap it: only the client's own callbacks and the calls they
 * make, which it waits for. Every other use of the handle, on any thread
 * (another client's callbacks included), must end before tarvo_client_destroy
 * starts, and none may follow it. */
TARVO_API int tarvo_client_destroy(tarvo_client* client);

/** Copies the table (null: no callbacks). When it returns, the previous table
 * is no longer called: a callback running on another thread, the immediate
 * on_register_app included, is waited for. A struct_size below
 * TARVO_CALLBACKS_SIZE_1_0 is refused (TARVO_ERROR_INVALID_ARGUMENT) and
 * leaves the previous table in place. */
TARVO_API int tarvo_client_set_callbacks(tarvo_client* client, const tarvo_callbacks* callbacks);

/** The aliases set successfully so far, as of the last result callback (a
 * copy taken on the I/O thread: any thread may read it). *out receives a list
 * to free with tarvo_free. */
TARVO_API int tarvo_client_aliases(tarvo_client* client, tarvo_string_list** out);
/** The topics subscribed successfully so far, as tarvo_client_aliases. */
TARVO_API int tarvo_client_topics(tarvo_client* client, tarvo_string_list** out);

/** Starts device registration; answered by on_register_device. */
TARVO_API int tarvo_client_register_device(tarvo_client* client, const tarvo_app_info* app);

/** Starts a login with the records of an earlier registration (reg_info may be
 * null: none yet); answered by on_connection_changed. Records the stream
 * cannot carry are refused as PushClient::login says (TARVO_BAD_RESPONSE). */
TARVO_API int tarvo_client_login(tarvo_client* client, const tarvo_app_info* app,
                                 const tarvo_login_info* login_info, const tarvo_reg_info* reg_info);

/** Stops registration and connection attempts and ends the stream. */
TARVO_API int tarvo_client_logout(tarvo_client* client);

/** 1 when logged in, 0 when not, a negative error value otherwise. */
TARVO_API int tarvo_client_is_connected(tarvo_client* client);

/** Application registration; answered by on_register_app (at once, on the
 * calling thread, when the application is already registered). */
TARVO_API int tarvo_client_register_app(tarvo_client* client);
/** Application unregistration; answered by on_unregister_app. */
TARVO_API int tarvo_client_unregister_app(tarvo_client* client);

/** Sets an alias (queued until logged in); answered by on_set_alias. */
TARVO_API int tarvo_client_set_alias(tarvo_client* client, tarvo_string alias, tarvo_string category);
/** Removes an alias; answered by on_unset_alias. */
TARVO_API int tarvo_client_unset_alias(tarvo_client* client, tarvo_string alias, tarvo_string category);
/** Subscribes to a topic; answered by on_subscribe. */
TARVO_API int tarvo_client_subscribe(tarvo_client* client, tarvo_string topic, tarvo_string category);
/** Ends a topic subscription; answered by on_unsubscribe. */
TARVO_API int tarvo_client_unsubscribe(tarvo_client* client, tarvo_string topic, tarvo_string category);

/** Run-time settings (tarvo/push.h's PushSettings), edited field by field and
 * applied at once. Field names are those of PushSettings in snake case
 * without the m_ prefix ("registration_host", "reconnect_unit_ms", ...). A
 * value outside the range PushSettings documents for its field is refused
 * with TARVO_ERROR_INVALID_ARGUMENT and the field keeps its value:
 *   keep_alive_ms 1..86400000, keep_alive_announced 1..86400,
 *   reconnect_initial_delay and reconnect_max_delay 1..86400,
 *   reconnect_unit_ms 1..60000, http_timeout_ms 100..86400000,
 *   registration_attempts 1..100, login_timeout_ms 100..2^40,
 *   http_body_limit 1024..2^30, write_queue_limit 65536..2^30,
 *   io_threads 1..64; action_iv exactly 16 bytes; push_server_port a number
 *   1..65535 or a service name, not empty. */
typedef struct tarvo_settings tarvo_settings;

/** The type of a settings field (tarvo_settings_field). */
enum {
    TARVO_SETTING_TEXT = 1,   /**< a text: tarvo_settings_set_text, tarvo_settings_get_text */
    TARVO_SETTING_INTEGER = 2 /**< an integer: tarvo_settings_set_integer, tarvo_settings_get_integer */
};

/** A copy of the settings in force (the library's defaults until a host
 * applies others); null when it cannot be made. Free with
 * tarvo_settings_destroy. */
TARVO_API tarvo_settings* tarvo_settings_create(void);
/** Resets every field to the library's built-in default. */
TARVO_API int tarvo_settings_reset(tarvo_settings* settings);
/** Frees a settings copy; null is harmless. */
TARVO_API void tarvo_settings_destroy(tarvo_settings* settings);
/** Makes these the settings of clients created afterwards. */
TARVO_API int tarvo_settings_apply(const tarvo_settings* settings);

/** The name of field `index` (0, 1, ...) and its type (TARVO_SETTING_*), or
 * null past the last field. The name is static. */
TARVO_API const char* tarvo_settings_field(size_t index, int* type);

/** Sets a text field (TARVO_ERROR_INVALID_ARGUMENT for an unknown field or
 * a value that cannot work). tarvo_settings_get_text stores in *out a NUL-terminated copy
 * to free with tarvo_free, and its length in *length (which may be null). */
TARVO_API int tarvo_settings_set_text(tarvo_settings* settings, const char* field, tarvo_string value);
/** Reads a text field: see tarvo_settings_set_text. */
TARVO_API int tarvo_settings_get_text(const tarvo_settings* settings, const char* field, char** out,
                                      size_t* length);
/** Sets an integer field; a value outside the field's range is refused. */
TARVO_API int tarvo_settings_set_integer(tarvo_settings* settings, const char* field, int64_t value);
/** Reads an integer field into *out. */
TARVO_API int tarvo_settings_get_integer(const tarvo_settings* settings, const char* field, int64_t* out);

/** Receiver of diagnostic lines: one whole line, without its line end, per
 * call, from any library thread (also several at once). */
typedef void (*tarvo_diagnostic_sink)(const char* line, size_t length, void* context);
/** Installs a receiver; null restores the default (standard error). A receiver
 * replaced while a line is being written may still get that line: keep it
 * callable for the life of the process. */
TARVO_API int tarvo_set_diagnostic_sink(tarvo_diagnostic_sink sink, void* context);

/** Where a client's connection stands (tarvo_connection_state.state); the
 * values of the C++ PushConnectionState. */
enum {
    TARVO_STATE_IDLE = 0,              /**< no login wanted */
    TARVO_STATE_RESOLVING = 1,         /**< asking the resolver for the servers */
    TARVO_STATE_CONNECTING = 2,        /**< making the TCP connection */
    TARVO_STATE_LOGGING_IN = 3,        /**< stream header and login */
    TARVO_STATE_ONLINE = 4,            /**< logged in */
    TARVO_STATE_WAITING = 5,           /**< lost; waiting for the reconnect delay */
    TARVO_STATE_OFFLINE_NO_NETWORK = 6 /**< as waiting, after an attempt found no network */
};

/** One reading of a client's connection. The caller sets struct_size to
 * sizeof(tarvo_connection_state) before the call; the library fills the
 * members that fit in it, so later versions can append members. */
typedef struct tarvo_connection_state {
    size_t struct_size; /**< sizeof(tarvo_connection_state), set by the caller */
    int state;          /**< TARVO_STATE_* */
    /** Milliseconds from now to the next connection attempt, -1 when none is
     * due. After a reported loss and before the host's next login: the wait
     * that login will put before its attempt. */
    int64_t next_attempt_ms;
    /** The words naming the last loss ("kick", "stream error (conflict)",
     * "ping timeout", ...), NUL-terminated (cut to fit); empty before the
     * first loss. */
    char last_loss[128];
} tarvo_connection_state;

/** Cuts a pending reconnect delay short (C++ PushControl::reconnectNow):
 * a waiting attempt starts now; after a loss, the next login connects at
 * once. Does nothing while logged in, while an attempt is under way and
 * when logged out. */
TARVO_API int tarvo_client_reconnect_now(tarvo_client* client);

/** Fills *out, whose struct_size the caller set; a struct_size smaller than
 * this first form of the struct is refused (TARVO_ERROR_INVALID_ARGUMENT). */
TARVO_API int tarvo_client_state(tarvo_client* client, tarvo_connection_state* out);
/** The level of a diagnostic line, lowest first; the scale and its meaning
 * are those of tarvo/push.h's DiagnosticLevel (Error: a fault the library
 * caught; Warning: a failed step or refused input, and every line whose
 * source names no level; Info: an optional part not available; Debug: not
 * written yet). */
enum {
    TARVO_DIAGNOSTIC_DEBUG = 0,   /**< tarvo::DiagnosticDebug */
    TARVO_DIAGNOSTIC_INFO = 1,    /**< tarvo::DiagnosticInfo */
    TARVO_DIAGNOSTIC_WARNING = 2, /**< tarvo::DiagnosticWarning */
    TARVO_DIAGNOSTIC_ERROR = 3    /**< tarvo::DiagnosticError */
};
/** Receiver of diagnostic lines with their level and the id of the client a
 * line concerns (tarvo_client_id), 0 for a line that concerns no client. The
 * line's text is that of the plain receiver. Called like a
 * tarvo_diagnostic_sink. */
typedef void (*tarvo_diagnostic_record_sink)(int level, uint64_t client, const char* line, size_t length,
                                             void* context);
/** Installs a record receiver beside the plain one; null removes it. Each
 * installed receiver gets every line; standard error gets them only while
 * neither is installed. The same rule of replacement as
 * tarvo_set_diagnostic_sink. */
TARVO_API int tarvo_set_diagnostic_record_sink(tarvo_diagnostic_record_sink sink, void* context);
/** The id of a client, given at creation (1 for the first of the process,
 * then counting up, never reused); 0 for null. */
TARVO_API uint64_t tarvo_client_id(const tarvo_client* client);

/** Callbacks on the host's own loop (C++ PushControl::useHostLoop), from now
 * on for the life of the client: every callback, the immediate
 * on_register_app included, is queued with copies of its arguments and runs
 * inside tarvo_client_dispatch, on the thread that calls it. *fd receives a
 * descriptor that is readable while callbacks wait: poll it in the host's
 * loop (never read or close it; it is closed by tarvo_client_destroy, so
 * take it out of the loop first); the same one on later calls. Refused, with
 * callbacks left on the I/O thread: from a callback of this client on its
 * I/O thread (TARVO_ERROR_IN_CALLBACK), or when the system gives no
 * descriptor (TARVO_ERROR_INTERNAL). Then, inside a dispatched callback,
 * tarvo_client_set_callbacks works and tarvo_client_destroy returns
 * TARVO_ERROR_IN_CALLBACK; tarvo_client_aliases and tarvo_client_topics
 * give the lists as of the last result callback, as always. */
TARVO_API int tarvo_client_use_host_loop(tarvo_client* client, int* fd);

/** Runs up to `most` queued callbacks on the calling thread, oldest first;
 * returns how many ran (0 before tarvo_client_use_host_loop; at most
 * INT_MAX), or a negative error value. One thread at a time dispatches. */
TARVO_API int tarvo_client_dispatch(tarvo_client* client, size_t most);

/** What a loss was (tarvo_stats.losses[i]): the C++ PushLossReason values. */
enum {
    TARVO_LOSS_LOGOUT = 0,           /**< "logout" */
    TARVO_LOSS_LOGIN_REFUSED = 1,    /**< "login refused" */
    TARVO_LOSS_KICK = 2,             /**< "kick" */
    TARVO_LOSS_STREAM_ERROR = 3,     /**< "stream error (...)" */
    TARVO_LOSS_PROTOCOL_ERROR = 4,   /**< "protocol error", "no element", "bad xml" */
    TARVO_LOSS_CLOSED = 5,           /**< "closed": the stream ended without error */
    TARVO_LOSS_PING_TIMEOUT = 6,     /**< "ping timeout" */
    TARVO_LOSS_LOGIN_TIMEOUT = 7,    /**< "login timeout" */
    TARVO_LOSS_CLOSED_BY_SERVER = 8, /**< "closed by the server" */
    TARVO_LOSS_NETWORK_CHANGED = 9,  /**< "network changed" */
    TARVO_LOSS_NETWORK_ERROR = 10,   /**< "network error (...)" */
    TARVO_LOSS_REASON_COUNT = 11     /**< the number of reasons (not a reason) */
};

/** The short name of a TARVO_LOSS_* value ("logout", "kick", ...); null
 * outside them. Static text. */
TARVO_API const char* tarvo_loss_reason_name(int reason);

/** Counters of a client since it was made (C++ PushStats). The caller sets
 * struct_size to sizeof(tarvo_stats); the library fills the members that fit
 * in it, so later versions can append members. */
typedef struct tarvo_stats {
    size_t struct_size;       /**< sizeof(tarvo_stats), set by the caller */
    uint64_t attempts;        /**< connection attempts started */
    uint64_t logins;          /**< attempts that logged in */
    uint64_t losses[16];      /**< by TARVO_LOSS_*; the rest stay 0 */
    int64_t current_delay_ms; /**< the wait the next login puts before its attempt */
    /** From the last keep-alive ping to the first byte after it; -1 before
     * one was answered. */
    int64_t last_ping_round_trip_us;
    uint64_t bytes_in;           /**< bytes read from the push server, framing and pings included */
    uint64_t bytes_out;          /**< bytes written to the push server, framing and pings included */
    uint64_t messages_in;        /**< message stanzas received */
    uint64_t messages_out;       /**< actions handed to a stream */
    uint64_t duplicates_dropped; /**< pushes received again and dropped */
    uint64_t queued_actions;     /**< actions waiting for a stream */
} tarvo_stats;

/** Fills *out, whose struct_size the caller set; a struct_size smaller than
 * this first form of the struct is refused (TARVO_ERROR_INVALID_ARGUMENT). */
TARVO_API int tarvo_client_stats(tarvo_client* client, tarvo_stats* out);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_PUSH_C_H */
