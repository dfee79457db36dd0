/* A host written in C: registers the device, logs in, registers the
 * application, subscribes to a topic, sets an alias and prints each message.
 * Each step is started from the callback of the one before (callbacks may
 * call the client); main() only waits for the end.
 *
 *   c_host [--topic TOPIC] [--alias ALIAS] [--count N] [--registration-host HOST[:PORT]]
 *          [--ca-bundle FILE] [--resolver-host HOST[:PORT]] [--push-host HOST] [--push-port PORT]
 *
 * It logs out after N messages (default: never) or on Ctrl-C / SIGTERM. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarvo/push_c.h>
#include <time.h>

static volatile sig_atomic_t s_stop = 0;
static void on_stop_signal(int signal_number) {
    (void)signal_number;
    s_stop = 1;
}

/* What the callbacks share with main(), guarded by `mutex`. */
typedef struct host {
    tarvo_client* client;
    tarvo_app_info app;
    tarvo_string topic;
    tarvo_string alias;
    long wanted; /* messages to print before stopping; 0: no limit */
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    long received;
    int failed;
    int connected;
} host;

/* Ends the run when a step fails: main() sees `failed` and leaves. */
static int check(host* h, const char* step, int result, const tarvo_error* error) {
    if (result == TARVO_SUCCESS) return 1;
    fprintf(stderr, "c_host: %s failed: %s (%d), code %d '%.*s'\n", step, tarvo_result_name(result), result,
            error ? (int)error->code : 0, error ? (int)error->message.length : 0,
            error ? error->message.data : "");
    pthread_mutex_lock(&h->mutex);
    h->failed = 1;
    pthread_cond_broadcast(&h->changed);
    pthread_mutex_unlock(&h->mutex);
    return 0;
}

static void on_register_device(void* user, int result, const tarvo_error* error,
                               const tarvo_login_info* login) {
    host* h = user;
    if (!check(h, "registerDevice", result, error)) return;
    printf("device registered: user %.*s\n", (int)login->user_id.length, login->user_id.data);
    /* The texts of `login` are copied by the call. A real host also stores
     * them for its next start. */
    check(h, "login", tarvo_client_login(h->client, &h->app, login, NULL), NULL);
}

static void on_connection_changed(void* user, int connected, int result, const tarvo_error* error) {
    host* h = user;
    pthread_mutex_lock(&h->mutex);
    h->connected = connected;
    pthread_cond_broadcast(&h->changed);
    pthread_mutex_unlock(&h->mutex);
    if (connected) {
        printf("logged in\n");
        check(h, "registerApp", tarvo_client_register_app(h->client), NULL);
    } else {
        printf("connection lost: %s\n", tarvo_result_name(result));
        (void)error;
    }
}

static void on_register_app(void* user, int result, const tarvo_error* error, const tarvo_reg_info* reg) {
    host* h = user;
    (void)reg;
    if (!check(h, "registerApp", result, error)) return;
    check(h, "subscribe", tarvo_client_subscribe(h->client, h->topic, tarvo_str("")), NULL);
    check(h, "setAlias", tarvo_client_set_alias(h->client, h->alias, tarvo_str("")), NULL);
}

static void on_subscribe(void* user, int result, const tarvo_error* error, const tarvo_string* topic) {
    if (check(user, "subscribe", result, error))
        printf("subscribed to %.*s\n", (int)topic->length, topic->data);
}

static void on_set_alias(void* user, int result, const tarvo_error* error, const tarvo_string* alias) {
    if (!check(user, "setAlias", result, error)) return;
    printf("alias %.*s set; waiting for messages (Ctrl-C stops)\n", (int)alias->length, alias->data);
    fflush(stdout);
}

static void on_message(void* user, const tarvo_message* m) {
    host* h = user;
    printf("message id=%.*s topic=%.*s alias=%.*s payload=%.*s\n", (int)m->message_id.length,
           m->message_id.data, (int)m->topic.length, m->topic.data, (int)m->alias.length, m->alias.data,
           (int)m->payload.length, m->payload.data);
    fflush(stdout);
    pthread_mutex_lock(&h->mutex);
    h->received++;
    pthread_cond_broadcast(&h->changed);
    pthread_mutex_unlock(&h->mutex);
}

/* The value after `name` in argv, or `fallback`. */
static const char* option(int argc, char** argv, const char* name, const char* fallback) {
    int i;
    for (i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

/* Points the library at the services named on the command line. */
static int apply_settings(int argc, char** argv) {
    static const char* const names[][2] = {{"--registration-host", "registration_host"},
                                           {"--ca-bundle", "ca_bundle"},
                                           {"--resolver-host", "resolver_host"},
                                           {"--push-host", "push_server_host"},
                                           {"--push-port", "push_server_port"}};
    tarvo_settings* settings = tarvo_settings_create();
    size_t i;
    int result = settings ? TARVO_SUCCESS : TARVO_ERROR_OUT_OF_MEMORY;
    for (i = 0; result == TARVO_SUCCESS && i < sizeof names / sizeof names[0]; ++i) {
        const char* value = option(argc, argv, names[i][0], NULL);
        if (value) result = tarvo_settings_set_text(settings, names[i][1], tarvo_str(value));
    }
    if (result == TARVO_SUCCESS) result = tarvo_settings_apply(settings);
    tarvo_settings_destroy(settings);
    return result;
}

/* Waits until `done` holds, looking again at least every 100 ms (a signal
 * only sets a flag); `limit` seconds at most (0: no limit). */
static void wait_until(host* h, int (*done)(const host*), int limit) {
    int ticks = 0;
    pthread_mutex_lock(&h->mutex);
    while (!done(h) && (limit == 0 || ticks < limit * 10)) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        pthread_cond_timedwait(&h->changed, &h->mutex, &until);
        ++ticks;
    }
    pthread_mutex_unlock(&h->mutex);
}

static int time_to_stop(const host* h) {
    return h->failed || s_stop || (h->wanted > 0 && h->received >= h->wanted);
}
static int disconnected(const host* h) { return !h->connected; }

int main(int argc, char** argv) {
    host h;
    tarvo_callbacks callbacks;
    int failed;

    if (argc % 2 == 0) {
        fprintf(stderr,
                "usage: c_host [--topic T] [--alias A] [--count N] [--registration-host H] "
                "[--ca-bundle F] [--resolver-host H] [--push-host H] [--push-port P]\n");
        return 2;
    }
    if (apply_settings(argc, argv) != TARVO_SUCCESS) return 1;

    memset(&h, 0, sizeof h);
    h.app.app_version = tarvo_str("1.0.0");
    h.app.package_name = tarvo_str("com.example.chost");
    h.app.app_id = tarvo_str("1000003");
    h.app.app_token = tarvo_str("example-c-host-token");
    h.app.device_id = tarvo_str("example-c-host-device");
    h.app.model = tarvo_str("pc");
    h.topic = tarvo_str(option(argc, argv, "--topic", "news"));
    h.alias = tarvo_str(option(argc, argv, "--alias", "c-host"));
    h.wanted = strtol(option(argc, argv, "--count", "0"), NULL, 10);
    pthread_mutex_init(&h.mutex, NULL);
    pthread_cond_init(&h.changed, NULL);

    memset(&callbacks, 0, sizeof callbacks);
    callbacks.struct_size = sizeof callbacks;
    callbacks.user = &h;
    callbacks.on_register_device = on_register_device;
    callbacks.on_connection_changed = on_connection_changed;
    callbacks.on_register_app = on_register_app;
    callbacks.on_subscribe = on_subscribe;
    callbacks.on_set_alias = on_set_alias;
    callbacks.on_message = on_message;

    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
    h.client = tarvo_client_create();
    if (h.client == NULL || tarvo_client_set_callbacks(h.client, &callbacks) != TARVO_SUCCESS) return 1;
    printf("tarvo-push %s\n", tarvo_version());
    check(&h, "registerDevice", tarvo_client_register_device(h.client, &h.app), NULL);

    wait_until(&h, time_to_stop, 0);
    pthread_mutex_lock(&h.mutex);
    failed = h.failed;
    pthread_mutex_unlock(&h.mutex);
    printf("stopping: logging out\n");
    tarvo_client_logout(h.client);
    wait_until(&h, disconnected, 10);
    /* No callback runs after this returns, so `h` may go. */
    tarvo_client_destroy(h.client);
    pthread_cond_destroy(&h.changed);
    pthread_mutex_destroy(&h.mutex);
    return failed ? 1 : 0;
}
