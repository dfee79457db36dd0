// Address parsing and the part length rule.
#include "xmpp/jid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how Jid splits an address into user, server and resource, joins them again, and what
// stays stored when a text is refused. A table of texts is parsed both into a new object and into
// a reused one, so leftovers from the previous row would show up as wrong parts. Later tests fix
// the limit of 1023 bytes per part and the order in which parts are taken: user, server, resource.
// A setter that refuses a value keeps the old one but leaves the address invalid.
struct JidCase {
    const char* text;
    const char* user;
    const char* server;
    const char* resource;
    const char* bare;
    const char* full;
};

TEST(Jid, Parts) {
    const JidCase cases[] = {
        {"u@s/r", "u", "s", "r", "u@s", "u@s/r"},
        {"u@s/r/x", "u", "s", "r/x", "u@s", "u@s/r/x"},  // second slash is in the resource
        {"server.example", "", "server.example", "", "server.example", "server.example"},
        {"s/r", "", "s", "r", "s", "s/r"},
        {"u@s", "u", "s", "", "u@s", "u@s"},
        {"a/b@c/d", "a/b", "c", "d", "a/b@c", "a/b@c/d"},  // user part runs to the first '@'
        {"u@s/", "u", "s", "", "u@s", "u@s"},
        {"u@a@b", "u", "a@b", "", "u@a@b", "u@a@b"},
    };
    // A fresh Jid per case, and one reused over all of them (its parts keep
    // their storage, never their old text).
    xmpp::Jid reused;
    for (const auto& c : cases) {
        xmpp::Jid fresh;
        for (xmpp::Jid* j : {&fresh, &reused}) {
            EXPECT_TRUE(j->setJid(c.text)) << c.text;
            EXPECT_TRUE(j->isValid());
            EXPECT_EQ(j->username(), c.user) << c.text;
            EXPECT_EQ(j->server(), c.server) << c.text;
            EXPECT_EQ(j->serverRaw(), c.server) << c.text;
            EXPECT_EQ(j->resource(), c.resource) << c.text;
            EXPECT_EQ(j->bare(), c.bare) << c.text;
            // The joined form can differ from the text given: "u@s/" has an empty resource and
            // comes back as "u@s".
            EXPECT_EQ(j->full(), c.full) << c.text;
        }
    }
}

TEST(Jid, DefaultAndEmpty) {
    xmpp::Jid j;
    EXPECT_FALSE(j.isValid());
    EXPECT_EQ(j.full(), "");
    j.setJid("u@s/r");
    // Empty text returns false but still clears all parts, unlike an overlong part, which leaves
    // the joined address as it was.
    EXPECT_FALSE(j.setJid(""));
    EXPECT_FALSE(j.isValid());
    EXPECT_EQ(j.username(), "");
    EXPECT_EQ(j.server(), "");
    EXPECT_EQ(j.resource(), "");
    EXPECT_EQ(j.full(), "");
}

// Reusing an address must not keep parts the new text does not have.
TEST(Jid, ReuseDropsMissingParts) {
    xmpp::Jid j("u@s/r");
    EXPECT_TRUE(j.setJid("other"));
    EXPECT_EQ(j.full(), "other");
    EXPECT_EQ(j.username(), "");
    EXPECT_EQ(j.resource(), "");
}

TEST(Jid, PartOf1024BytesIsRefused) {
    const std::string longPart(1024, 'x');
    const std::string justFits(1023, 'y');
    // The limit holds for each part, not for the sum: the last row is 3 * 1023 + 2 = 3071 bytes
    // long and still valid.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {longPart + "@s/r", false},
        {"u@" + longPart + "/r", false},
        {"u@s/" + longPart, false},
        {longPart, false},
        {justFits + "@" + justFits + "/" + justFits, true},
    };
    for (const auto& c : cases) {
        xmpp::Jid j("old@host/res");
        EXPECT_EQ(j.setJid(c.text), c.valid) << c.text.size();
        EXPECT_EQ(j.isValid(), c.valid);
        if (!c.valid) {
            // The joined forms keep the old address even where "u" comes before the overlong part,
            // so after a failure they can disagree with username().
            EXPECT_EQ(j.full(), "old@host/res");
            EXPECT_EQ(j.bare(), "old@host");
        } else {
            EXPECT_EQ(j.full(), c.text);
        }
    }
    // Parsing stops at the overlong part: earlier parts are stored, later kept.
    xmpp::Jid j("old@host/res");
    j.setJid("new@" + longPart + "/r");
    EXPECT_EQ(j.username(), "new");
    EXPECT_EQ(j.server(), "host");
    EXPECT_EQ(j.resource(), "res");
}

TEST(Jid, Setters) {
    xmpp::Jid j;
    EXPECT_TRUE(j.setServer("s"));
    EXPECT_EQ(j.full(), "s");
    EXPECT_TRUE(j.setUsername("u"));
    EXPECT_EQ(j.bare(), "u@s");
    EXPECT_TRUE(j.setResource("r"));
    EXPECT_EQ(j.full(), "u@s/r");
    EXPECT_EQ(j.bare(), "u@s");

    EXPECT_FALSE(j.setUsername(std::string(1024, 'x')));
    EXPECT_FALSE(j.isValid());
    EXPECT_EQ(j.username(), "u");
    // Empty text is accepted and removes the part with its separator.
    EXPECT_TRUE(j.setResource(""));
    EXPECT_EQ(j.full(), "u@s");
    EXPECT_FALSE(j.setServer(std::string(2000, 'x')));
    EXPECT_EQ(j.serverRaw(), "s");
    EXPECT_TRUE(j.setUsername(""));
    EXPECT_EQ(j.full(), "s");
}

}  // namespace
