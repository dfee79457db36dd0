/// \file
/// The exported C++ interface of the tarvo push client: records, the client
/// and handler classes, the client's control interface, the factory functions
/// and the run-time settings.
///
/// Threads, in short (docs/INTERNALS.md gives every lock): a client's
/// callbacks run on its I/O thread, one at a time; device registration and
/// the resolver request run on transfer threads and post their outcome to
/// that I/O thread; every operation returns at once and is answered by a
/// callback of the PushHandler. No exception leaves the library.
#ifndef TARVO_PUSH_H
#define TARVO_PUSH_H

/// \mainpage tarvo-push API reference
///
/// A host creates a client (tarvo::createPushClient), installs its callback
/// object (tarvo::PushHandler) and goes this road:
///
/// 1. tarvo::setPushSettings (optional, before the first client): service
///    hosts, CA bundle, timers.
/// 2. tarvo::PushClient::registerDevice, answered by
///    tarvo::PushHandler::onRegisterDevice: keep the tarvo::PushLoginInfo.
/// 3. tarvo::PushClient::login, answered by
///    tarvo::PushHandler::onConnectionChanged(1, Success, ...).
/// 4. tarvo::PushClient::registerApp, answered by
///    tarvo::PushHandler::onRegisterApp: keep the tarvo::PushRegInfo.
/// 5. subscribe, setAlias, ...: their callbacks; messages arrive as
///    tarvo::PushHandler::onMessage.
/// 6. logout, setHandler(nullptr), tarvo::destroyPushClient.
///
/// tarvo::pushControl gives a client's second interface, tarvo::PushControl
/// (connection state, counters, callbacks on the host's own loop). Every
/// operation returns at once; results are the tarvo::PushResult scale.
///
/// The same library has a C interface, push_c.h (`tarvo_client_*` functions
/// on an opaque handle, callbacks in a tarvo_callbacks table), for C hosts,
/// hosts built with other compilers and bindings of other languages.
/// version.h gives the header's version and the loaded library's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/export.h"
#include "tarvo/version.h"

/// The C++ interface of the library: everything it exports lives here.
namespace tarvo {

/// The application's identity, given by the host. Plain copyable value: the
/// client copies it when an operation takes it.
class TARVO_API PushAppInfo {
public:
    /// A record with every text empty.
    PushAppInfo();
    /// A copy of every field.
    PushAppInfo(const PushAppInfo& other);
    /// Copies every field.
    PushAppInfo& operator=(const PushAppInfo& other);
    /// Frees the texts.
    ~PushAppInfo();

    /// Assigns the empty text to every field, m_model included.
    void clear();
    /// True when any field but m_model is empty.
    bool empty() const;

    /// The application's version text (`appVersion` of its registration).
    std::string m_appVersion;
    /// The application's package name.
    std::string m_packageName;
    /// The application id given by the service.
    std::string m_appId;
    /// The application token given by the service (form field "apptoken" of
    /// device registration, `token` of the registration actions).
    std::string m_appToken;
    /// The id of this device (form field "devid", part of the login).
    std::string m_deviceId;
    /// The device model text: the stream's model and the first part of the
    /// resource made at device registration. May be empty.
    std::string m_model;
};

/// Credentials returned by device registration (PushHandler::onRegisterDevice);
/// the host stores them and passes them to every later login. They hold a
/// secret: keep them where only the host's user can read them.
class TARVO_API PushLoginInfo {
public:
    /// A record with every text empty.
    PushLoginInfo();
    /// A copy of every field.
    PushLoginInfo(const PushLoginInfo& other);
    /// Copies every field.
    PushLoginInfo& operator=(const PushLoginInfo& other);
    /// Frees the texts.
    ~PushLoginInfo();

    /// Assigns the empty text to every field.
    void clear();
    /// True when any of the four fields is empty.
    bool empty() const;

    /// The user id the service gave this device; the name part of the
    /// session's address.
    std::string m_userId;
    /// The login token.
    std::string m_token;
    /// The security text (Base64): the secret that signs the login and the
    /// source of the message payload key.
    std::string m_security;
    /// The resource made at registration: m_model followed by 5 random
    /// characters; the resource part of the session's address.
    std::string m_resource;
};

/// The result of application registration (PushHandler::onRegisterApp); the
/// host keeps it and passes it to later logins.
class TARVO_API PushRegInfo {
public:
    /// A record with every text empty.
    PushRegInfo();
    /// A copy of every field.
    PushRegInfo(const PushRegInfo& other);
    /// Copies every field.
    PushRegInfo& operator=(const PushRegInfo& other);
    /// Frees the texts.
    ~PushRegInfo();

    /// Assigns the empty text to every field.
    void clear();
    /// True when either field is empty.
    bool empty() const;

    /// The registration id of the application on this device.
    std::string m_regId;
    /// The registration secret (Base64): the source of the action key.
    std::string m_regSecret;
};

/// One delivered push message, passed to PushHandler::onMessage (valid during
/// that call only: copy what you keep).
class TARVO_API TarvoMessage {
public:
    /// A record with every text empty.
    TarvoMessage();
    /// A copy of every field.
    TarvoMessage(const TarvoMessage& other);
    /// Copies every field.
    TarvoMessage& operator=(const TarvoMessage& other);
    /// Frees the texts.
    ~TarvoMessage();

    /// 1 when m_alias is set, else 2 when m_topic is set, else 0.
    std::int32_t m_messageType;
    /// The message's id.
    std::string m_messageId;
    /// The alias it was sent to; empty when not sent to an alias.
    std::string m_alias;
    /// The topic it was sent to; empty when not sent to a topic.
    std::string m_topic;
    /// The message's category.
    std::string m_category;
    /// The payload, as sent: any bytes.
    std::string m_payload;
    /// `notifyId` of the message's meta information.
    std::int32_t m_notifyId;
    /// `notifyType` of the message's meta information.
    std::int32_t m_notifyType;
    /// `passThrough` of the message's meta information.
    std::int32_t m_passThrough;
};

/// The detail of a result: a code and a text whose meaning depends on the
/// callback. A success carries 0 and the empty text.
struct TARVO_API PushError {
    /// NetworkError, Timeout: the error code of the transfer or of the
    /// connection; HttpError: the HTTP status; ServerError: the error code the
    /// service gave; else 0.
    std::int32_t m_code = 0;
    /// A text that names the failure (the transfer's error text, the
    /// service's description, the refused field of a login), or empty.
    std::string m_message;
};

/// The one scale of result values of all callbacks (the `result` argument);
/// 4 and 5 are never produced. The C interface has the same values
/// (TARVO_SUCCESS ... TARVO_SERVER_ERROR).
enum PushResult {
    /// The operation succeeded; a connection change without fault.
    Success = 0,
    /// The operation was ended by the host: a device registration ended by
    /// logout or by the client's deletion, or one that waited in its lane
    /// when a logout came.
    Cancelled = 1,
    /// The server refused the login (onConnectionChanged(0, AuthFailed)).
    AuthFailed = 2,
    /// The server ended the application's registration
    /// (onUnregisterApp(RegistrationExpired)); register it again.
    RegistrationExpired = 3,
    /// A transfer or the stream could not reach the service or lost it (no
    /// route, refused, a proxy that failed, the network changed).
    NetworkError = 6,
    /// A transfer, a login attempt (m_loginTimeoutMs) or a ping
    /// (m_pingTimeoutMs) ran out of time.
    Timeout = 7,
    /// Device registration got an HTTP status other than 200 (in the error's
    /// code).
    HttpError = 8,
    /// The server ended the stream (a kick, a stream error, markup it should
    /// not send).
    Disconnected = 9,
    /// A reply that cannot be read (wrong JSON types, a body past
    /// m_httpBodyLimit), or a login record the stream cannot carry.
    BadResponse = 10,
    /// The service answered with an error code (in the error's code and text).
    ServerError = 11,
};

/// Implemented by the host. Callbacks arrive on the client's I/O thread, one
/// at a time, with the client's handler mutex held (and, for those the stream
/// brings: onMessage, action results, a login's or a loss's
/// onConnectionChanged, the lock of the stream's connection too;
/// docs/INTERNALS.md lists each); the only exception
/// is the immediate onRegisterApp of registerApp, which runs on the caller's
/// thread without either.
/// (A client switched by PushControl::useHostLoop runs them all inside
/// PushControl::dispatch instead, with the rules given there.)
/// A callback must not call setHandler of its own client, nor of a client
/// whose callbacks may run on another thread at the same time (another I/O
/// thread, an immediate onRegisterApp): setHandler waits for those, and they
/// may be waiting for this one. destroyPushClient and every other PushClient
/// operation may be called from inside a callback. Reference arguments are
/// valid only during the call. The library never deletes a handler.
/// An exception that escapes a callback is caught and reported as one
/// diagnostic line; the client goes on.
class TARVO_API PushHandler {
public:
    /// The interface holds no state.
    PushHandler();
    /// Copies nothing: the interface holds no state.
    PushHandler(const PushHandler& other);
    /// Copies nothing: the interface holds no state.
    PushHandler& operator=(const PushHandler& other);
    /// Virtual: a derived object is ended through the interface.
    virtual ~PushHandler();

    /// Answers PushClient::registerDevice, on the I/O thread.
    /// \param result Success, or Cancelled, NetworkError, Timeout, HttpError,
    ///     BadResponse, ServerError.
    /// \param error The detail of a failure.
    /// \param loginInfo The credentials on Success (empty otherwise): keep
    ///     them for every later login.
    virtual void onRegisterDevice(int result, const PushError& error, const PushLoginInfo& loginInfo) = 0;
    /// A change of the connection, on the I/O thread: the answer to
    /// PushClient::login, and every later loss and logout. isConnected() is
    /// false inside onConnectionChanged(0, ...).
    /// \param connected 1: logged in (result Success); 0: the stream ended or
    ///     the login failed.
    /// \param result Success for a login. For an end: AuthFailed (the login
    ///     was refused), Disconnected (the server ended the stream, or the
    ///     host's logout), NetworkError (a transport loss, with the system's
    ///     error code and text), Timeout (the login deadline or a ping's), or
    ///     BadResponse (a login record the stream cannot carry).
    /// \param error The detail of a failure.
    virtual void onConnectionChanged(int connected, int result, const PushError& error) = 0;
    /// Answers PushClient::registerApp: on the I/O thread, or at once on the
    /// calling thread when the application is already registered.
    /// \param result Success or ServerError.
    /// \param error The detail of a failure.
    /// \param regInfo The registration on Success: keep it for later logins.
    virtual void onRegisterApp(int result, const PushError& error, const PushRegInfo& regInfo) = 0;
    /// Answers PushClient::unregisterApp, on the I/O thread; also comes
    /// unasked with RegistrationExpired when the server ends the
    /// registration.
    /// \param result Success, ServerError or RegistrationExpired.
    /// \param error The detail of a failure.
    virtual void onUnregisterApp(int result, const PushError& error) = 0;
    /// A push message, on the I/O thread. It is acknowledged before the call,
    /// or, with a delivery store (PushSettings::m_deliveryStore), only after
    /// the call returned normally.
    /// \param message The message, valid during the call.
    virtual void onMessage(const TarvoMessage& message) = 0;
    /// Answers PushClient::subscribe, on the I/O thread.
    /// \param result Success or ServerError.
    /// \param error The service's code and text of a failure.
    /// \param topic The topic of the request.
    virtual void onSubscribe(int result, const PushError& error, const std::string& topic) = 0;
    /// Answers PushClient::unsubscribe, on the I/O thread.
    /// \param result Success or ServerError.
    /// \param error The service's code and text of a failure.
    /// \param topic The topic of the request.
    virtual void onUnsubscribe(int result, const PushError& error, const std::string& topic) = 0;
    /// Answers PushClient::setAlias, on the I/O thread.
    /// \param result Success or ServerError.
    /// \param error The service's code and text of a failure.
    /// \param alias The alias of the request.
    virtual void onSetAlias(int result, const PushError& error, const std::string& alias) = 0;
    /// Answers PushClient::unsetAlias, on the I/O thread.
    /// \param result Success or ServerError.
    /// \param error The service's code and text of a failure.
    /// \param alias The alias of the request.
    virtual void onUnsetAlias(int result, const PushError& error, const std::string& alias) = 0;
};

/// The client a host drives. Made by createPushClient, ended by
/// destroyPushClient (never delete it directly). Every operation may be called
/// from any host thread; results arrive through the PushHandler. The slot order
/// of the virtual operations is part of the binary interface.
class TARVO_API PushClient {
public:
    /// The interface holds no state.
    PushClient();
    /// Copies nothing: the interface holds no state.
    PushClient(const PushClient& other);
    /// Copies nothing: the interface holds no state.
    PushClient& operator=(const PushClient& other);
    /// Virtual: a derived object is ended through the interface.
    virtual ~PushClient();

    /// Installs the callback object (not owned; null stops callbacks). Returns
    /// once no callback of the previous handler runs on another thread, the
    /// immediate onRegisterApp of a registerApp call in progress included; the
    /// previous handler is not called afterwards. The handler must outlive its
    /// installation.
    virtual void setHandler(PushHandler* handler) = 0;
    /// Aliases set successfully so far. Changed on the I/O thread: stable when
    /// read inside a callback (inside a callback dispatched on the host's
    /// loop: the list as it was when that callback was queued).
    virtual const std::vector<std::string>& aliases() = 0;
    /// Topics subscribed successfully so far, under the rules of aliases().
    virtual const std::vector<std::string>& topics() = 0;
    /// Starts device registration over HTTPS on a transfer thread (with
    /// m_httpTimeoutMs and m_registrationAttempts); answered by
    /// PushHandler::onRegisterDevice. A logout or the client's deletion ends
    /// it (Cancelled).
    virtual void registerDevice(const PushAppInfo& app) = 0;
    /// Starts a login with the records of earlier registrations (regInfo may
    /// be empty: none yet); answered by PushHandler::onConnectionChanged. After
    /// a loss it waits the reconnect delay first. Actions issued before the
    /// login are queued and sent once logged in.
    ///
    /// A login whose user id, resource, token, device id, app id or model the
    /// stream cannot carry as given (a NUL or other control byte, invalid
    /// UTF-8, a character XML 1.0 excludes, an address part of 1024 bytes or
    /// more, or `"`, `<` or `&` in the model) is refused before any
    /// connection: onConnectionChanged(0, BadResponse) with the field named in
    /// the error's text, and a diagnostic line. Nothing else changes.
    virtual void login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo,
                       const PushRegInfo& regInfo) = 0;
    /// Stops registration and connection attempts and ends the stream; a
    /// stream that was there ends with onConnectionChanged(0, Disconnected).
    /// A device registration in flight ends with Cancelled.
    virtual void logout() = 0;
    /// True while logged in.
    virtual bool isConnected() = 0;
    /// Registers the application (an action on the stream); answered by
    /// PushHandler::onRegisterApp. The argument is reserved and never read.
    /// Once a registration result has arrived, onRegisterApp answers at once on
    /// the calling thread, without the handler mutex; setHandler and the
    /// deletion wait for that answer.
    virtual void registerApp(void* reserved) = 0;
    /// Unregisters the application; answered by PushHandler::onUnregisterApp.
    virtual void unregisterApp() = 0;
    /// Sets an alias of this device (an action on the stream, queued until
    /// logged in); answered by PushHandler::onSetAlias.
    virtual void setAlias(const std::string& alias, const std::string& category) = 0;
    /// Removes an alias; answered by PushHandler::onUnsetAlias.
    virtual void unsetAlias(const std::string& alias, const std::string& category) = 0;
    /// Subscribes to a topic; answered by PushHandler::onSubscribe.
    virtual void subscribe(const std::string& topic, const std::string& category) = 0;
    /// Ends a topic subscription; answered by PushHandler::onUnsubscribe.
    virtual void unsubscribe(const std::string& topic, const std::string& category) = 0;
};

/// Where a client's connection stands (PushConnectionInfo::m_state).
enum PushConnectionState {
    /// No login wanted: before the first login, after logout.
    PushStateIdle = 0,
    /// An attempt asks the resolver for the push server list.
    PushStateResolving = 1,
    /// An attempt makes its TCP connection (or is about to start).
    PushStateConnecting = 2,
    /// The TCP connection is up; stream header and login under way.
    PushStateLoggingIn = 3,
    /// Logged in (isConnected() is true).
    PushStateOnline = 4,
    /// The stream was lost; the next attempt waits for the reconnect delay.
    PushStateWaiting = 5,
    /// As waiting, after an attempt that found no network (the network is
    /// down or unreachable).
    PushStateOfflineNoNetwork = 6,
};

/// One reading of a client's connection.
struct TARVO_API PushConnectionInfo {
    /// Where the connection stands.
    PushConnectionState m_state = PushStateIdle;
    /// The words that name the last loss ("kick", "stream error (conflict)",
    /// "ping timeout", "closed by the server", "network error (...)",
    /// "login refused", "logout", ...); empty before the first loss.
    std::string m_lastLoss;
    /// Milliseconds from now to the next connection attempt; -1 when none is
    /// due (idle, an attempt under way, online). While waiting for the host's
    /// next login after a reported loss, the wait that login will put before
    /// its attempt.
    std::int64_t m_nextAttemptMs = -1;
};

/// What a loss was, as PushStats counts it: one kind per family of the words
/// PushConnectionInfo::m_lastLoss names them with.
enum PushLossReason {
    PushLossLogout = 0,          ///< "logout"
    PushLossLoginRefused = 1,    ///< "login refused"
    PushLossKick = 2,            ///< "kick"
    PushLossStreamError = 3,     ///< "stream error (...)"
    PushLossProtocolError = 4,   ///< "protocol error", "no element", "bad xml"
    PushLossClosed = 5,          ///< "closed": the stream ended without error
    PushLossPingTimeout = 6,     ///< "ping timeout"
    PushLossLoginTimeout = 7,    ///< "login timeout"
    PushLossClosedByServer = 8,  ///< "closed by the server"
    PushLossNetworkChanged = 9,  ///< "network changed"
    PushLossNetworkError = 10,   ///< "network error (...)"
    PushLossReasonCount = 11,    ///< The number of reasons (not a reason)
};

/// The short name of a PushLossReason ("logout", "login refused", "kick",
/// "stream error", "protocol error", "closed", "ping timeout", "login
/// timeout", "closed by the server", "network changed", "network error");
/// null outside 0..PushLossReasonCount-1. Static text.
TARVO_API const char* pushLossReasonName(int reason);

/// Counters of one client since it was made. Appended members only.
struct TARVO_API PushStats {
    /// Connection attempts started (a stream to a push server begun).
    std::uint64_t m_attempts = 0;
    /// Attempts that logged in.
    std::uint64_t m_logins = 0;
    /// Losses by PushLossReason; the members past PushLossReasonCount stay 0
    /// (room for reasons added later).
    std::uint64_t m_losses[16] = {};
    /// The wait in milliseconds that the next login puts before its attempt,
    /// as the reconnect policy stands now (0: at once).
    std::int64_t m_currentDelayMs = 0;
    /// Microseconds from the last keep-alive ping written to the first byte
    /// received after it; -1 before one was answered.
    std::int64_t m_lastPingRoundTripUs = -1;
    /// Bytes read from the push server's streams, stream framing and pings
    /// included.
    std::uint64_t m_bytesIn = 0;
    /// Bytes written to the push server's streams, stream framing and pings
    /// included.
    std::uint64_t m_bytesOut = 0;
    /// Message stanzas received (actions, results, pushes).
    std::uint64_t m_messagesIn = 0;
    /// Actions handed to a stream.
    std::uint64_t m_messagesOut = 0;
    /// Pushes received again and dropped (no callback, no acknowledgement).
    std::uint64_t m_duplicatesDropped = 0;
    /// Actions issued and waiting for a stream (before the login, after a
    /// loss).
    std::uint64_t m_queuedActions = 0;
};

/// Operations of a client added after PushClient. It is a second interface of
/// the same object, with its own virtual slots, so that PushClient's slots and
/// the host's vtable stay exactly as they were; obtain it with pushControl().
/// It lives as long as its client (never delete it); every operation may be
/// called from any host thread and from inside a callback.
class TARVO_API PushControl {
public:
    /// Cuts a pending reconnect delay short: a waiting attempt starts now, and
    /// after a loss the host's next login connects at once (the delay's next
    /// growth is still counted from the steps reached). Does nothing while
    /// logged in, while an attempt is under way, and when logged out.
    virtual void reconnectNow() = 0;
    /// The connection's state, the last loss and the next attempt.
    virtual PushConnectionInfo connectionInfo() = 0;
    /// Callbacks on the host's own loop, from now on for the life of the
    /// client: every callback (the immediate onRegisterApp included) is
    /// queued with copies of its arguments, and runs when the host calls
    /// dispatch(), on the thread that calls it, without any library lock
    /// held. Returns a descriptor that is readable while callbacks wait (poll
    /// it in the host's loop, never read or close it); the same one on later
    /// calls. -1 when the switch was refused and callbacks stay on the I/O
    /// thread: the system gave no descriptor, or the call came from inside a
    /// callback of this client on its I/O thread (where it would wait for
    /// itself); a diagnostic line says which. Best called once, before the
    /// first operation that can answer. The descriptor is closed with the
    /// client: take it out of the loop before destroyPushClient. See
    /// dispatch() for the rules then.
    virtual int useHostLoop() = 0;
    /// Runs up to `most` queued callbacks on the calling thread, oldest
    /// first, and returns how many ran; 0 before useHostLoop. One thread at a
    /// time dispatches (a second one waits). Callbacks queued while it runs
    /// wait for the next call. After useHostLoop:
    /// - setHandler may be called from anywhere, inside a dispatched callback
    ///   too. A queued callback goes to the handler in force when it runs;
    ///   setHandler(nullptr) drops what is queued. Once setHandler returns,
    ///   the old handler is not called (from inside a dispatched callback:
    ///   after that one returns).
    /// - aliases() and topics() inside a dispatched callback return the lists
    ///   as they were when that callback was queued (valid during the call);
    ///   elsewhere they are the live lists, changed on the I/O thread.
    /// - destroyPushClient may be called inside a dispatched callback; the
    ///   deletion waits for the dispatch to return, and the host must not
    ///   dispatch again. Never dispatch after destroyPushClient.
    virtual std::size_t dispatch(std::size_t most) = 0;
    /// Counters of the client since it was made (see PushStats). Cheap: a
    /// handful of relaxed reads and one short lock.
    virtual PushStats stats() = 0;

protected:
    /// Ended with its client only.
    virtual ~PushControl();
};

/// The control interface of a client made by createPushClient; null for a
/// null client (or one the library did not make).
TARVO_API PushControl* pushControl(PushClient* client);

/// Returns a new client owned by the host until it is passed to
/// destroyPushClient.
TARVO_API PushClient* createPushClient();

/// Posts the deletion of *client to its I/O thread and sets *client
/// to null before returning. A null *client (or null client) is harmless.
/// Callbacks may still arrive until the deletion has run; setHandler(nullptr)
/// first stops them. The deletion also lets a registerApp call in progress on
/// another thread return first. It never waits, so it may be called from any
/// thread, inside any callback too (of its own client or another).
TARVO_API void destroyPushClient(PushClient** client);

/// As destroyPushClient, and returns once the deletion has run: no callback
/// of the client runs or will run, its connection is closed and nothing of
/// it is left on its I/O thread; true then. Called where that wait could never
/// end (inside a callback of this client on its I/O thread, or on that I/O
/// thread at all), it only posts the deletion, like destroyPushClient, and
/// returns false. Inside a callback dispatched on the host's loop
/// (PushControl::dispatch) it also returns false: the deletion waits for that
/// dispatch to return. *client is null when it returns, whatever it returns;
/// a null *client returns true at once.
TARVO_API bool destroyPushClientAndWait(PushClient** client);

/// Run-time settings. The defaults are the built-in values of the service;
/// hosts default to reserved names that never resolve. A host (or a test)
/// overrides them with setPushSettings before it creates its first client.
/// Host texts may carry a port ("127.0.0.1:8443"). Each integer has the range
/// given beside it (wide enough for tests that shorten the timers to
/// milliseconds): setPushSettings puts a value outside it at the nearest end,
/// and a text that cannot work (noted beside it) back to its built-in value,
/// with one diagnostic line each; the C interface refuses both.
struct TARVO_API PushSettings {
    /// The built-in values given beside each member.
    PushSettings();

    /// Server part of every address, `to` of the stream header, login and ping,
    /// recipient of every push message and the default Target.server.
    std::string m_serviceDomain;
    /// The resolver's fallback push server (a name or an address; an IPv6
    /// address without brackets).
    std::string m_pushServerHost;
    /// The fallback push server's port: a number 1..65535 or a service name,
    /// never empty ("5222").
    std::string m_pushServerPort;
    /// Registration service host ("https://" + host + "/pass/register").
    std::string m_registrationHost;
    /// Resolver service host ("http://" + host + "/gslb/?...").
    std::string m_resolverHost;
    /// CA bundle file for HTTPS; empty means the system's trust store.
    std::string m_caBundle;

    /// The push channel of the login and of every action.
    std::string m_channel;  ///< "5"
    /// The stream header's default model.
    std::string m_model;  ///< "pc"
    /// The stream version of the stream header.
    std::string m_streamVersion;  ///< "105"
    /// The SDK version text of the registration actions.
    std::string m_sdkVersion;  ///< "1.0"
    /// The operating-system name of device registration.
    std::string m_osName;  ///< "windows"
    /// The network type given to the resolver.
    std::string m_networkType;  ///< "wifi"

    /// Keep-alive: time between pings.
    std::int64_t m_keepAliveMs;  ///< 240000, 1..86400000 (one day)
    /// Keep-alive: the interval announced to the server, in seconds as sent.
    std::int32_t m_keepAliveAnnounced;  ///< 300, 1..86400
    /// Reconnect delay before the next login: first value, then doubled up to
    /// the maximum. The defaults are 10 s and 300 s; the unit lets tests shorten
    /// the delays (one delay step is m_reconnectUnitMs milliseconds).
    std::int32_t m_reconnectInitialDelay;  ///< 10, 1..86400
    /// The largest reconnect delay, in steps of m_reconnectUnitMs.
    std::int32_t m_reconnectMaxDelay;  ///< 300, 1..86400
    /// Milliseconds of one reconnect delay step.
    std::int64_t m_reconnectUnitMs;  ///< 1000, 1..60000
    /// Device registration transfer timeout; the resolver request uses the
    /// same timeout.
    std::int64_t m_httpTimeoutMs;  ///< 10000, 100..86400000
    /// Attempts of device registration (a timeout or a refused connection
    /// tries again).
    std::int32_t m_registrationAttempts;  ///< 3, 1..100
    /// IV of the action body cipher: exactly 16 raw bytes.
    std::string m_actionIv;

    // Bounds of one login attempt and of untrusted input, after the
    // original members so that their offsets stay as they are.

    /// Deadline from the start of an attempt (resolver, connect, stream header,
    /// login) to the login confirmation; past it the attempt ends as a timeout.
    std::int64_t m_loginTimeoutMs;  ///< 30000, 100..2^40 (about 35 years: never)
    /// Largest decoded body of a resolver or registration reply, in bytes; a
    /// longer one aborts the transfer and counts as a bad reply.
    std::int64_t m_httpBodyLimit;  ///< 1048576, 1024..2^30
    /// Largest number of bytes waiting to be written on one connection; a
    /// connection past it (a server that stops reading) is closed as a loss.
    std::int64_t m_writeQueueLimit;  ///< 16777216, 65536..2^30
    /// Number of I/O threads of the process, read when the library's I/O
    /// service starts (at the first client) and kept for the life of the
    /// process. Each client, its connection and timers stay on the thread they
    /// got at creation (handed out in turn).
    std::int32_t m_ioThreads;  ///< 1, 1..64
    /// How long a ping of a logged-in stream waits for a sign of life (any
    /// received byte); past it the stream is lost as a timeout (result 7).
    /// It also bounds the socket's TCP keep-alive probes and user timeout.
    std::int64_t m_pingTimeoutMs;  ///< 30000, 1..3600000
    /// Spread of the reconnect delays, in percent (0..100): a wait of d
    /// becomes a uniform draw in d * (1 - p/100) .. d, so that many clients
    /// that lost their streams together do not come back together. 0 keeps
    /// the delays exactly as documented; 20 suits hosts that run many clients.
    std::int32_t m_reconnectJitterPercent;  ///< 0, 0..100
    /// The proxy of every hop (registration, resolver, push stream):
    /// "http://[user:pass@]host:port" (HTTP CONNECT) or
    /// "socks5h://[user:pass@]host:port" (SOCKS5, names resolved by the
    /// proxy). Empty: no proxy. Its credentials never appear in a diagnostic
    /// line, event or error text.
    std::string m_proxy;
    /// Comma list of hosts reached without the proxy: "*" for all, a name for
    /// itself and every name below it (a leading dot changes nothing), an
    /// address for itself.
    std::string m_noProxy;
    /// 1: when m_proxy is empty, the proxy comes from https_proxy, then
    /// all_proxy, and no_proxy adds to m_noProxy (lower case names first, then
    /// upper case). 0: the environment is never read.
    std::int32_t m_proxyFromEnvironment;  ///< 0, 0..1
    /// Happy Eyeballs: a name's addresses (IPv6 and IPv4 interleaved) are
    /// tried in a race, the next one started this long after the one before
    /// (or at once when all running ones failed).
    std::int64_t m_happyEyeballsDelayMs;  ///< 250, 0..60000
    /// Durable delivery: the file of a store of handled message ids (empty:
    /// off, the default). With it, a message reaches onMessage once across
    /// reconnects, crashes and restarts: a repeat of an id already handled is
    /// acknowledged again and not passed on, and a message is acknowledged
    /// only once onMessage has returned normally for it (one that throws is
    /// not, so the server delivers it again). A store that cannot be opened
    /// (a folder that cannot be written, a file in use by another client) is
    /// reported as a diagnostic line and the client works without it.
    std::string m_deliveryStore;
    /// The ids kept per application: at most this many, none older than this.
    std::int64_t m_deliveryStoreMaxIds;   ///< 10000, 1..100000000
    std::int64_t m_deliveryStoreMaxAgeS;  ///< 604800 (a week), 1..315360000 (ten years)
};

/// Replaces the settings in force. Every client reads them at the start of
/// each connection attempt (a stream keeps the timers it started with),
/// registration and action, and when it arms the reconnect delay, so a change
/// reaches running clients at their next step. Call it before the first
/// client: a change while one runs may meet a step halfway.
TARVO_API void setPushSettings(const PushSettings& settings);
/// The settings in force.
TARVO_API PushSettings pushSettings();

/// Receiver of diagnostic lines: one whole line, without its line end, per
/// call. It may be called from any library thread, also from several at once,
/// and holds no lock of the library, so it may call the library itself.
typedef void (*DiagnosticSink)(const char* line, std::size_t length, void* context);
/// Installs a diagnostics receiver; null restores the default (standard error).
/// A receiver replaced while a line is being written may still get that line:
/// keep it callable for the life of the process.
TARVO_API void setDiagnosticSink(DiagnosticSink sink, void* context);

/// How much a diagnostic line matters, lowest first. Error: a fault the
/// library caught (an exception from the host or from its own work, a part
/// that could not start, an action that could not be sent). Warning: a step
/// that failed or input that was refused; the level of every line whose
/// source names none. Info: an optional part that is not available (no
/// system bus, no netlink). Debug: detail for a developer; no line is written
/// at it yet. The texts are those of the plain sink, unchanged.
enum DiagnosticLevel {
    DiagnosticDebug = 0,    ///< Detail for a developer (no line yet)
    DiagnosticInfo = 1,     ///< An optional part is not available
    DiagnosticWarning = 2,  ///< A failed step or refused input; lines of no stated level
    DiagnosticError = 3,    ///< A fault the library caught
};
/// Receiver of diagnostic lines with their level and the id of the client a
/// line concerns (clientId), 0 for a line that concerns no client (the I/O
/// service, the library's start). Called like a DiagnosticSink.
typedef void (*DiagnosticRecordSink)(DiagnosticLevel level, std::uint64_t client, const char* line,
                                     std::size_t length, void* context);
/// Installs a record receiver beside the plain one; null removes it. Each
/// installed receiver gets every line; standard error gets them only while
/// neither is installed. The same rule of replacement as setDiagnosticSink.
TARVO_API void setDiagnosticRecordSink(DiagnosticRecordSink sink, void* context);
/// The id of a client, given at creation: 1 for the first of the process,
/// then counting up, never reused; 0 for null.
TARVO_API std::uint64_t clientId(const PushClient* client);

}  // namespace tarvo

#endif  // TARVO_PUSH_H
