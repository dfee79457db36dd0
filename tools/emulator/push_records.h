// Value types of the emulator's push server: connection scripts, faults, and
// the snapshots tests read (connections, devices, deliveries).
#ifndef TARVO_EMULATOR_PUSH_RECORDS_H
#define TARVO_EMULATOR_PUSH_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/xmpp_reader.h"

namespace emulator {

// What the server writes in reply to a bind.
enum class LoginAnswer {
    BindResult,             // <bind id=.. type='result' .../>   (logs the client in)
    Success,                // <success/>                         (logs the client in)
    BindResultThenSuccess,  // both, one after the other          (logs the client in)
    Failure,                // <failure><not-authorized/></failure>
    BindError,              // <bind id=.. type='error'>...</bind>
    BindWithoutType,        // <bind id=../>
    BindOtherType,          // <bind id=.. type='pending'/>
    Silence,                // nothing at all
};

// How one connection behaves. Raw texts are written as they are (garbage,
// stream errors, warnings, a stanza cut short); see xmpp_writer.h for
// builders of the usual ones.
struct PushScript {
    // false: the client's stream header is never answered.
    bool answerHeader = true;
    // false: the header reply carries no challenge attribute.
    bool withChallenge = true;
    // The challenge to issue; empty: a fresh random one.
    std::string challenge;
    // Reply to a bind whose credentials check out, and to one that does not.
    LoginAnswer answer = LoginAnswer::BindResult;
    LoginAnswer refusal = LoginAnswer::Failure;
    // Written right after the header reply, before any login.
    std::string afterHeader;
    bool closeAfterHeader = false;
    // Written right after the login answer (whatever it was).
    std::string afterLogin;
    bool closeAfterLogin = false;
    // Every write goes out one byte per socket write.
    bool bytewise = false;
    bool answerPings = true;
};

// Misbehaviour on demand for a logged-in device (PushServer::trigger).
enum class Fault {
    Conflict,             // stream error "conflict" with the streams namespace
    StreamError,          // stream error "system-shutdown" with the streams namespace
    MultiLoginWarning,    // <warning><multi-login xmlns='qzchat'/></warning>
    Garbage,              // bytes that are not XML
    Close,                // the server closes the socket
    CloseMidStanza,       // half a message stanza, then close
    RegistrationExpired,  // the "registration id expired" notification
    Freeze,               // the socket stays open; nothing more is read, written or answered
    SilentPings,          // everything is answered as before, except pings
};

// What one accepted connection did, as the server saw it. The byte logs and
// the element list keep only their newest part, so that a long-lived or
// hostile connection costs bounded memory; the counts cover everything.
struct ConnectionRecord {
    static constexpr std::size_t kKeptBytes = 64 * 1024;          // of each byte log
    static constexpr std::size_t kKeptElements = 1024;            // newest elements kept
    static constexpr std::size_t kKeptElementBytes = 256 * 1024;  // their size, about
    static constexpr std::size_t kCountedNames = 256;             // distinct names counted

    int id = 0;
    // From the client's bind (empty until one arrives).
    std::string userId;
    std::string resource;
    bool headerSeen = false;
    XmlElement header;      // the client's stream header
    std::string challenge;  // the challenge the server issued
    bool bindSeen = false;
    bool credentialsOk = false;
    std::string refusalReason;  // why the credentials did not check out
    bool loggedIn = false;      // a confirming login answer was written
    bool streamEnded = false;   // the client wrote </stream:stream>
    bool closed = false;        // ended by either side (no more server writes)
    std::string readError;      // the client's bytes were not acceptable XML
    int pings = 0;
    bool frozen = false;  // the freeze fault: nothing read or written since
    // The byte logs hold the last kKeptBytes bytes at least, twice that at most.
    std::string received;                              // the newest bytes the client wrote
    std::uint64_t receivedBytes = 0;                   // all the bytes it wrote
    std::deque<XmlElement> elements;                   // its newest top-level elements in order
    std::uint64_t elementsSeen = 0;                    // all its top-level elements
    std::size_t elementBytesKept = 0;                  // the size of `elements`, about
    std::map<std::string, std::size_t> elementCounts;  // by name (the first kCountedNames)
    std::string sent;                                  // the newest bytes the server queued
    std::uint64_t sentBytes = 0;                       // all the bytes it queued
    int writes = 0;                                    // socket writes completed
    // Message stanzas whose action could not be opened or used, with why.
    std::vector<std::string> actionErrors;

    // Top-level elements of that name the client wrote (kept or not; 0 for a
    // name first seen after kCountedNames others).
    std::size_t count(const std::string& name) const;
    // The last kept top-level element of that name, or null.
    const XmlElement* last(const std::string& name) const;

    // Recording, within the bounds. The newest element is always kept.
    void addReceived(std::string_view data);
    void addSent(std::string_view data);
    void addElement(const XmlElement& element);
};

// One action container a device sent, opened.
struct ReceivedAction {
    int action = 0;  // ActionType value
    bool encryptAction = false;
    bool isRequest = false;
    std::string appid;  // container fields 5 and 6 (empty when absent)
    std::string packageName;
    std::string targetUserId;  // container field 7
    std::string targetResource;
    std::string stanzaId;
    std::string body;  // the encoded action, decrypted
};

// The push server's view of one device (by user id). Its histories keep the
// newest kKeptHistory entries each (a long-running device would otherwise
// grow without bound); the counters count every entry ever recorded.
struct DeviceState {
    static constexpr std::size_t kKeptHistory = 1000;

    std::string userId;
    bool connected = false;  // has a logged-in connection
    int connectionId = 0;    // its newest logged-in connection
    std::string resource;    // resource of that login
    // Application registration through push actions.
    bool registered = false;
    std::string appId;
    std::string packageName;
    std::string regId;
    std::string regSecret;                 // Base64 of the 16-byte action key
    std::vector<std::string> topics;       // subscribed, without duplicates
    std::vector<std::string> aliases;      // set, without duplicates
    std::vector<std::string> delivered;    // message ids written to the device, newest last
    std::vector<std::string> acked;        // message ids it acknowledged, newest last
    std::vector<ReceivedAction> received;  // opened containers, in order
    std::uint64_t deliveredCount = 0;      // all ever written, kept or not
    std::uint64_t ackedCount = 0;
    std::uint64_t receivedCount = 0;
    std::uint64_t redeliveredCount = 0;  // messages written more than once

    void addDelivered(std::string messageId) {
        keepNewest(delivered, std::move(messageId));
        ++deliveredCount;
    }
    void addAcked(std::string messageId) {
        keepNewest(acked, std::move(messageId));
        ++ackedCount;
    }
    void addReceived(ReceivedAction action) {
        keepNewest(received, std::move(action));
        ++receivedCount;
    }

    // A copy without the histories (delivered, acked, received), but with
    // their counters and the newest `newestIds` delivered and acked ids:
    // what answers, listings and change events read, at a cost that does
    // not grow with the device's traffic.
    DeviceState withoutHistory(std::size_t newestIds = 0) const {
        DeviceState copy;
        copy.userId = userId;
        copy.connected = connected;
        copy.connectionId = connectionId;
        copy.resource = resource;
        copy.registered = registered;
        copy.appId = appId;
        copy.packageName = packageName;
        copy.regId = regId;
        copy.regSecret = regSecret;
        copy.topics = topics;
        copy.aliases = aliases;
        copy.delivered = newest(delivered, newestIds);
        copy.acked = newest(acked, newestIds);
        copy.deliveredCount = deliveredCount;
        copy.ackedCount = ackedCount;
        copy.receivedCount = receivedCount;
        copy.redeliveredCount = redeliveredCount;
        return copy;
    }

private:
    // Erasing the oldest one costs at most kKeptHistory moves, whatever the
    // device's traffic so far.
    template <typename T>
    static void keepNewest(std::vector<T>& history, T entry) {
        if (history.size() >= kKeptHistory) history.erase(history.begin());
        history.push_back(std::move(entry));
    }
    static std::vector<std::string> newest(const std::vector<std::string>& history, std::size_t count) {
        const std::size_t from = history.size() > count ? history.size() - count : 0;
        return std::vector<std::string>(history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
    }
};

// Whom PushServer::sendMessage addresses.
struct DeliveryTarget {
    enum Kind { User, RegId, Topic, Alias };
    Kind kind = User;
    std::string value;

    static DeliveryTarget user(std::string userId) { return {User, std::move(userId)}; }
    static DeliveryTarget regId(std::string regId) { return {RegId, std::move(regId)}; }
    static DeliveryTarget topic(std::string topic) { return {Topic, std::move(topic)}; }
    static DeliveryTarget alias(std::string alias) { return {Alias, std::move(alias)}; }
};

struct SendReport {
    std::string messageId;             // the same for every device reached
    std::vector<std::string> userIds;  // devices it was written to
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_RECORDS_H
