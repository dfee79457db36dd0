// The stanzas of the stream (message, iq, presence), their payload
// extensions and the factory that finds extensions in received trees.
#ifndef TARVO_XMPP_STANZA_H
#define TARVO_XMPP_STANZA_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xmpp/jid.h"

namespace xmpp {

class Tag;
struct FlatElement;

// The `status` attribute; other texts leave the field as it was.
enum DeliveryStatus { DeliverySent = 0, DeliveryReceived = 1, DeliveryRead = 2, DeliveryComposing = 4 };

enum IqType { IqGet = 0, IqSet = 1, IqResult = 2, IqError = 3, IqInvalid = 4 };

enum PresenceType {
    PresenceInvisible = 0,
    PresenceAvailable = 1,
    PresenceShowNone = 2,
    PresenceChat = 3,
    PresenceAway = 4,
    PresenceDnd = 5,
    PresenceXa = 6,
    PresenceUnavailable = 7,
    PresenceNotification = 8,
    PresenceProbe = 9,
    PresenceError = 10,
    PresenceInvalid = 11
};

// Kinds of stanza extension.
enum StanzaExtensionType { ExtMessageS = 10 };

// A payload element inside a stanza. Subclasses serve both as prototypes in
// a StanzaExtensionFactory and as the instances attached to stanzas. What
// newInstance(), tag() and clone() return belongs to the caller.
class StanzaExtension {
public:
    explicit StanzaExtension(int type) : m_extensionType(type) {}
    virtual ~StanzaExtension() = default;

    // The path expression selecting this extension's elements in a stanza.
    virtual const std::string& filterString() const = 0;
    virtual StanzaExtension* newInstance(const Tag* tag) const = 0;
    // As newInstance, free to move content out of `tag` (a received tree
    // that is dropped afterwards).
    virtual StanzaExtension* takeInstance(Tag* tag) const { return newInstance(tag); }
    virtual Tag* tag() const = 0;
    virtual StanzaExtension* clone() const = 0;

    int extensionType() const { return m_extensionType; }

protected:
    int m_extensionType;
};

using StanzaExtensionList = std::list<StanzaExtension*>;

// What every stanza carries. The fields are public: the stream client and
// the push session read and set them directly. A stanza owns its extensions
// and is not copyable. Used by one thread at a time.
class Stanza {
public:
    virtual ~Stanza();
    Stanza(const Stanza&) = delete;
    Stanza& operator=(const Stanza&) = delete;

    // A new tree for sending, owned by the caller; null when the stanza
    // cannot be written.
    virtual Tag* tag() const = 0;

    // Takes ownership and appends (an extension of the same kind is kept;
    // null is ignored).
    void addExtension(StanzaExtension* extension);
    // The first extension of `type`, or null.
    const StanzaExtension* findExtension(int type) const;
    template <class T>
    const T* findExtension(int type) const {
        return dynamic_cast<const T*>(findExtension(type));
    }
    void removeExtensions();
    const StanzaExtensionList& extensions() const { return m_extensions; }

    std::string m_type;
    std::int64_t m_mseq = 0;
    std::int64_t m_fseq = 0;
    std::string m_mucNick;
    DeliveryStatus m_deliveryStatus = DeliverySent;
    StanzaExtensionList m_extensions;
    std::string m_id;
    Jid m_from;
    Jid m_to;

protected:
    // Reads the attributes shared by all stanzas from `tag` (null gives an
    // empty stanza). A `seq`, `mseq` or `fseq` that is not a signed 64-bit
    // decimal throws boost::bad_lexical_cast and leaves nothing built.
    explicit Stanza(const Tag* tag);
    // For sending: everything empty but the recipient.
    explicit Stanza(const Jid& to);
    // Refills every field but the extensions from `element` as Stanza(tree)
    // reads its tree, keeping the fields' storage; throws as that does.
    void readFlat(const FlatElement& element);

    // Appends to/from/id as the sent forms of every stanza write them.
    void addAddressing(Tag* t) const;
    void addExtensionTags(Tag* t) const;
};

// A `message` stanza, received or to be sent.
class Message : public Stanza {
public:
    // Throws boost::bad_lexical_cast for a non-numeric seq/mseq/fseq.
    explicit Message(const Tag* tag);
    explicit Message(const Jid& to);

    // Refills the stanza from a received `message` read without a tree, as
    // Message(tree) reads its tree; the extensions are left as they are.
    // Throws boost::bad_lexical_cast as that does, the fields then unusable.
    void readFlat(const FlatElement& element);

    Tag* tag() const override;
    // The bytes of tag()->xml() once a `from` of `fallbackFrom` is added
    // where the stanza has none (as ClientBase::send(Tag*) does), written
    // without building the tree.
    std::string xml(const std::string& fallbackFrom = std::string()) const;
    // The bytes of xml(fallbackFrom) for this stanza with, in place of its
    // extensions, one `s` child of `payloadSize` characters at `payloadAt`,
    // left for the caller to fill with text that needs no escaping (Base64):
    // the payload is written straight into the stanza's text.
    std::string xmlAround(const std::string& fallbackFrom, std::size_t payloadSize,
                          std::size_t& payloadAt) const;

    bool m_encrypted = false;  // attribute `s` is "1"
    std::string m_appId;
    std::string m_chid;

private:
    std::size_t headSize(const std::string& fallbackFrom) const;
    void appendHead(std::string& out, const std::string& fallbackFrom) const;
};

// An `iq` stanza. Nothing in the client sends one as an object; it exists
// for received iq elements and for completeness.
class IQ : public Stanza {
public:
    // Throws boost::bad_lexical_cast for a non-numeric seq/mseq/fseq.
    explicit IQ(const Tag* tag);
    IQ(IqType type, const Jid& to);

    // Null for IqInvalid.
    Tag* tag() const override;

    IqType m_iqType = IqInvalid;
};

// One `user` child of a presence.
struct UserPresence {
    std::string m_id;
    PresenceType m_type = PresenceAvailable;
    std::string m_status;
    std::int64_t m_delay = 0;  // seconds since 1970, 0 when absent or unreadable
};

// A `presence` stanza. Its time stamp starts as the time it was built and is
// replaced by a `delay` child.
class Presence : public Stanza {
public:
    using StatusMap = std::map<std::string, std::string>;

    // Throws boost::bad_lexical_cast for a non-numeric seq/mseq/fseq.
    explicit Presence(const Tag* tag);
    Presence(PresenceType type, const Jid& to);

    // Null for PresenceInvalid. Users and the time stamp are not written.
    Tag* tag() const override;

    PresenceType m_presenceType = PresenceInvalid;
    std::unique_ptr<StatusMap> m_statusByLang;  // xml:lang -> text; null until one
    std::string m_status;                       // the status without a language
    std::int64_t m_stamp = 0;                   // seconds since 1970
    std::vector<UserPresence> m_users;
};

// The push payload: the text of an element `s` inside a message.
class MessageS : public StanzaExtension {
public:
    // The prototype, or an outgoing payload to be filled in.
    MessageS() : StanzaExtension(ExtMessageS) {}
    explicit MessageS(const Tag* tag);

    const std::string& filterString() const override;
    StanzaExtension* newInstance(const Tag* tag) const override { return new MessageS(tag); }
    // Moves the text out of `tag`: the payload is the largest part of a
    // received message and is not copied.
    StanzaExtension* takeInstance(Tag* tag) const override;
    Tag* tag() const override;
    StanzaExtension* clone() const override { return new MessageS(*this); }

    std::string m_payload;
};

// Prototypes of the known extensions; attaches instances to built stanzas.
// Owns its prototypes. Used on the I/O thread of its stream client.
class StanzaExtensionFactory {
public:
    StanzaExtensionFactory() = default;
    StanzaExtensionFactory(const StanzaExtensionFactory&) = delete;
    StanzaExtensionFactory& operator=(const StanzaExtensionFactory&) = delete;
    ~StanzaExtensionFactory();

    // Takes ownership; replaces every prototype of the same kind. Null is
    // ignored.
    void registerExtension(StanzaExtension* extension);
    // For each prototype, each element of `tag` its filter selects becomes an
    // extension of `stanza`, in order.
    void addExtensions(Stanza& stanza, const Tag* tag) const;
    // As addExtensions through takeInstance, for a received tree that is
    // dropped afterwards: an element's text may be moved out of it, so an
    // element that two prototypes select is seen whole by the first only.
    void takeExtensions(Stanza& stanza, Tag* tag) const;

    const std::list<StanzaExtension*>& prototypes() const { return m_prototypes; }

private:
    std::list<StanzaExtension*> m_prototypes;
};

}  // namespace xmpp

#endif  // TARVO_XMPP_STANZA_H
