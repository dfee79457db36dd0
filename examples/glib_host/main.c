/* A GLib host: the client's callbacks run on the GLib main loop's own thread,
 * never on the library's I/O thread. The client is switched to the host's
 * loop (tarvo_client_use_host_loop), its descriptor is watched with
 * g_unix_fd_add, and each time it is readable tarvo_client_dispatch runs the
 * queued callbacks there. So the callbacks need no lock: they touch the
 * host's state as any other main-loop code does. Each callback checks that it
 * runs on the main loop's thread and prints "callback thread: main loop"
 * (or "callback thread: OTHER" when it does not).
 *
 * It registers the device, logs in, registers the application, subscribes to
 * a topic and prints each message; it logs out after N messages (default:
 * never) or on Ctrl-C / SIGTERM.
 *
 *   glib_host [--topic TOPIC] [--count N] [--registration-host HOST[:PORT]]
 *             [--ca-bundle FILE] [--resolver-host HOST[:PORT]] [--push-host HOST] [--push-port PORT] */
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarvo/push_c.h>

/* The host's state: touched only on the main loop's thread. */
typedef struct host {
    GMainLoop* loop;
    GThread* main_thread;
    tarvo_client* client;
    tarvo_app_info app;
    tarvo_string topic;
    long wanted;
    long received;
    long callbacks;
    long elsewhere; /* callbacks that ran on another thread */
    int failed;
    int stopping;
} host;

static void note_thread(host* h, const char* callback) {
    const int here = g_thread_self() == h->main_thread;
    h->callbacks++;
    if (!here) h->elsewhere++;
    printf("%s: callback thread: %s\n", callback, here ? "main loop" : "OTHER");
}

static void stop(host* h) {
    if (h->stopping) return;
    h->stopping = 1;
    printf("stopping: logging out\n");
    fflush(stdout);
    tarvo_client_logout(h->client);
}

static int check(host* h, const char* step, int result) {
    if (result == TARVO_SUCCESS) return 1;
    fprintf(stderr, "glib_host: %s failed: %s (%d)\n", step, tarvo_result_name(result), result);
    h->failed = 1;
    g_main_loop_quit(h->loop);
    return 0;
}

static void on_register_device(void* user, int result, const tarvo_error* error,
                               const tarvo_login_info* login) {
    host* h = user;
    (void)error;
    note_thread(h, "registerDevice");
    if (check(h, "registerDevice", result))
        check(h, "login", tarvo_client_login(h->client, &h->app, login, NULL));
}

static void on_connection_changed(void* user, int connected, int result, const tarvo_error* error) {
    host* h = user;
    (void)error;
    note_thread(h, "connectionChanged");
    if (connected) {
        printf("logged in\n");
        check(h, "registerApp", tarvo_client_register_app(h->client));
    } else {
        printf("connection lost: %s\n", tarvo_result_name(result));
        /* The end of the logout: the loop may end. */
        if (h->stopping || result != TARVO_SUCCESS) g_main_loop_quit(h->loop);
    }
}

static void on_register_app(void* user, int result, const tarvo_error* error, const tarvo_reg_info* reg) {
    host* h = user;
    (void)error;
    (void)reg;
    note_thread(h, "registerApp");
    if (check(h, "registerApp", result))
        check(h, "subscribe", tarvo_client_subscribe(h->client, h->topic, tarvo_str("")));
}

static void on_subscribe(void* user, int result, const tarvo_error* error, const tarvo_string* topic) {
    host* h = user;
    (void)error;
    note_thread(h, "subscribe");
    if (!check(h, "subscribe", result)) return;
    printf("subscribed to %.*s; waiting for messages\n", (int)topic->length, topic->data);
    fflush(stdout);
}

static void on_message(void* user, const tarvo_message* m) {
    host* h = user;
    note_thread(h, "message");
    printf("message topic=%.*s payload=%.*s\n", (int)m->topic.length, m->topic.data, (int)m->payload.length,
           m->payload.data);
    fflush(stdout);
    if (h->wanted > 0 && ++h->received >= h->wanted) stop(h);
}

/* The descriptor is readable: run what waits, a bounded batch per turn so
 * that the loop's other sources get their turns too. */
static gboolean on_client_ready(gint fd, GIOCondition condition, gpointer user) {
    host* h = user;
    (void)fd;
    (void)condition;
    if (tarvo_client_dispatch(h->client, 64) < 0) h->failed = 1;
    return G_SOURCE_CONTINUE;
}

static gboolean on_stop_signal(gpointer user) {
    stop(user);
    return G_SOURCE_CONTINUE;
}

static const char* option(int argc, char** argv, const char* name, const char* fallback) {
    int i;
    for (i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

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

int main(int argc, char** argv) {
    host h;
    tarvo_callbacks callbacks;
    int fd = -1;

    if (argc % 2 == 0) {
        fprintf(stderr,
                "usage: glib_host [--topic T] [--count N] [--registration-host H] [--ca-bundle F] "
                "[--resolver-host H] [--push-host H] [--push-port P]\n");
        return 2;
    }
    if (apply_settings(argc, argv) != TARVO_SUCCESS) return 1;

    memset(&h, 0, sizeof h);
    h.loop = g_main_loop_new(NULL, FALSE);
    h.main_thread = g_thread_self();
    h.app.app_version = tarvo_str("1.0.0");
    h.app.package_name = tarvo_str("com.example.glibhost");
    h.app.app_id = tarvo_str("1000003");
    h.app.app_token = tarvo_str("example-glib-host-token");
    h.app.device_id = tarvo_str("example-glib-host-device");
    h.app.model = tarvo_str("pc");
    h.topic = tarvo_str(option(argc, argv, "--topic", "news"));
    h.wanted = strtol(option(argc, argv, "--count", "0"), NULL, 10);

    memset(&callbacks, 0, sizeof callbacks);
    callbacks.struct_size = sizeof callbacks;
    callbacks.user = &h;
    callbacks.on_register_device = on_register_device;
    callbacks.on_connection_changed = on_connection_changed;
    callbacks.on_register_app = on_register_app;
    callbacks.on_subscribe = on_subscribe;
    callbacks.on_message = on_message;

    h.client = tarvo_client_create();
    /* Switched before the first operation, so that every callback queues. */
    if (h.client == NULL || tarvo_client_use_host_loop(h.client, &fd) != TARVO_SUCCESS ||
        tarvo_client_set_callbacks(h.client, &callbacks) != TARVO_SUCCESS)
        return 1;
    g_unix_fd_add(fd, G_IO_IN, on_client_ready, &h);
    g_unix_signal_add(SIGINT, on_stop_signal, &h);
    g_unix_signal_add(SIGTERM, on_stop_signal, &h);
    printf("tarvo-push %s on a GLib main loop\n", tarvo_version());
    check(&h, "registerDevice", tarvo_client_register_device(h.client, &h.app));

    g_main_loop_run(h.loop);
    printf("%ld callbacks, %ld of them off the main loop's thread\n", h.callbacks, h.elsewhere);
    /* Not inside a dispatched callback: no callback runs after this returns. */
    tarvo_client_destroy(h.client);
    g_main_loop_unref(h.loop);
    return h.failed || h.elsewhere > 0 ? 1 : 0;
}
