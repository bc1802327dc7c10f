// Address text forms, topic reading, prefix splitting and topic-filter matching.
#include <gtest/gtest.h>

#include "zavo/address.h"
#include "zavo/topic_filter.h"

namespace mp::zavo {
namespace {

// Builds an Address field by field; the service fields and prefix default to empty, so most cases
// give only the five core parts.
Address addr(std::string pt, std::string mt, std::string rt, std::string rn, std::string ad, std::string sv = "",
             std::string svAd = "", std::string prefix = "") {
    Address a;
    a.GlobalPrefix = std::move(prefix);
    a.PayloadType = std::move(pt);
    a.MsgType = std::move(mt);
    a.ResourceType = std::move(rt);
    a.ResourceName = std::move(rn);
    a.ResourceAddress = std::move(ad);
    a.ServiceName = std::move(sv);
    a.ServiceAddress = std::move(svAd);
    return a;
}

struct SerializeCase {
    const char* name;
    Address in;
    std::string topic;
};

// The table shows the layouts: pt/mt/rt/rn/ad for rt ad, app, cloud and dev, with dev adding sv
// and ad; a bare + or # instead of key:value; an optional prefix level in front; service fields
// dropped outside dev. An unknown, empty or differently cased rt gives an empty string, or just
// the prefix and a slash. Each serialization leaves PayloadType non-empty.
TEST(AddressSerialize, Layouts) {
    const SerializeCase cases[] = {
        {"adapter command", addr("j1", "cmd", "ad", "zigbee", "1"), "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"},
        {"state report, payload type defaulted", addr("", "evt", "ad", "zigbee", "1"),
         "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"},
        {"app", addr("j1", "evt", "app", "x", "2"), "pt:j1/mt:evt/rt:app/rn:x/ad:2"},
        {"cloud", addr("j1", "evt", "cloud", "x", "2"), "pt:j1/mt:evt/rt:cloud/rn:x/ad:2"},
        {"device form with wildcards", addr("j1", "cmd", "dev", "zigbee", "1", "+", "+"),
         "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+"},
        {"device form, empty service name", addr("j1", "cmd", "dev", "zigbee", "1", "", "3"),
         "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:/ad:3"},
        {"device form named", addr("j1", "cmd", "dev", "zigbee", "1", "lamp", "7"),
         "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7"},
        {"multi-level wildcard bare", addr("j1", "#", "ad", "zigbee", "1"), "pt:j1/#/rt:ad/rn:zigbee/ad:1"},
        {"empty values keep their keys", addr("j1", "", "ad", "", ""), "pt:j1/mt:/rt:ad/rn:/ad:"},
        {"service fields ignored outside dev", addr("j1", "cmd", "ad", "zigbee", "1", "lamp", "7"),
         "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"},
        {"unknown resource type", addr("j1", "cmd", "device", "zigbee", "1"), ""},
        {"empty resource type", addr("j1", "cmd", "", "zigbee", "1"), ""},
        {"resource type is case-sensitive", addr("j1", "cmd", "AD", "zigbee", "1"), ""},
        {"unknown type with prefix", addr("j1", "cmd", "device", "zigbee", "1", "", "", "site7"), "site7/"},
        {"prefix", addr("j1", "evt", "ad", "zigbee", "1", "", "", "site7"), "site7/pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"},
    };
    for (const auto& c : cases) {
        // A copy, since Serialize changes the Address it is called on.
        Address a = c.in;
        EXPECT_EQ(a.Serialize(), c.topic) << c.name;
        EXPECT_FALSE(a.PayloadType.empty()) << c.name;
    }
}

// Serialize writes its default payload type into the object itself, whether or not a layout
// applies.
TEST(AddressSerialize, StoresDefaultPayloadType) {
    Address a = addr("", "evt", "ad", "zigbee", "1");
    (void)a.Serialize();
    EXPECT_EQ(a.PayloadType, "j1");
    Address unknown = addr("", "evt", "nothing", "zigbee", "1");
    EXPECT_EQ(unknown.Serialize(), "");
    EXPECT_EQ(unknown.PayloadType, "j1");  // set even when no layout applies
}

// Only a value that is exactly + or # is left bare; an empty value, or one merely containing those
// characters, keeps its key.
TEST(AddressPrepComp, WildcardsAreBare) {
    EXPECT_EQ(prepComp("rn", "zigbee"), "rn:zigbee");
    EXPECT_EQ(prepComp("sv", "+"), "+");
    EXPECT_EQ(prepComp("sv", "#"), "#");
    EXPECT_EQ(prepComp("sv", ""), "sv:");
    EXPECT_EQ(prepComp("sv", "++"), "sv:++");
    EXPECT_EQ(prepComp("sv", "a+"), "sv:a+");
}

struct ReadCase {
    const char* topic;
    bool ok;
    Address want;
};

// Only the first level may lack a colon, and it is then taken as the prefix; every other level
// must be key:value with a single colon, so an empty later level, a wildcard level or a second
// colon fails the whole read. Keys are checked for neither order nor kind, unknown and empty keys
// are skipped, a later key overwrites, and ad sets the resource address until a non-empty sv has
// been seen.
TEST(AddressRead, Table) {
    const ReadCase cases[] = {
        {"pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", true, addr("j1", "cmd", "dev", "zigbee", "1", "lamp", "7")},
        {"pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:7/sv:lamp", true, addr("j1", "cmd", "dev", "zigbee", "7", "lamp", "")},
        {"site7/pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", true, addr("j1", "evt", "ad", "zigbee", "1", "", "", "site7")},
        {"pt:j1/mt:evt/xx:5/rt:ad", true, addr("j1", "evt", "ad", "", "")},
        {"pt:j1/pt:j2", true, addr("j2", "", "", "", "")},  // a later key overwrites
        // "ad" before any "sv", twice: both set the resource address.
        {"ad:1/ad:2", true, addr("", "", "", "", "2")},
        // An empty sv leaves the next ad with the resource.
        {"rt:dev/ad:1/sv:/ad:9", true, addr("", "", "dev", "", "9")},
        // Order and kinds are not checked.
        {"rn:z/rt:whatever/pt:x", true, addr("x", "", "whatever", "z", "")},
        {"", true, Address{}},  // one empty part: the (empty) prefix
        {"prefix", true, addr("", "", "", "", "", "", "", "prefix")},
        {"/pt:j1", true, addr("j1", "", "", "", "")},  // the empty first level is the (empty) prefix
        {"mt:", true, addr("", "", "", "", "")},       // empty value
        {":", true, Address{}},                        // empty key, ignored
        {"a/b/pt:j1/mt:evt", false, {}},
        {"pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+", false, {}},
        {"pt:j1//mt:cmd", false, {}},
        {"pt:j1/mt:cmd/", false, {}},
        {"pt:j1/sv:a:b", false, {}},
        {"pt:a:b", false, {}},  // a colon in the value at position 0 too
    };
    for (const auto& c : cases) {
        auto r = NewAddressFromString(c.topic);
        EXPECT_EQ(r.ok(), c.ok) << c.topic;
        if (c.ok) {
            EXPECT_EQ(r.value, c.want) << c.topic;
        } else {
            EXPECT_EQ(r.err.text(), "Incorrectly formatted address") << c.topic;
            // A failed read must not hand back the fields it parsed before the bad level.
            EXPECT_EQ(r.value, Address{}) << c.topic << ": no half-read address";
        }
    }
}

// Reading a serialized topic gives back an equal Address for the plain, device-with-service and
// prefixed layouts.
TEST(AddressRead, RoundTripsSerializedForms) {
    for (Address a : {addr("j1", "cmd", "ad", "zigbee", "1"), addr("j1", "evt", "dev", "zigbee", "1", "lamp", "7"),
                      addr("j1", "evt", "ad", "zigbee", "1", "", "", "site7")}) {
        auto r = NewAddressFromString(a.Serialize());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value, a);
    }
}

// The split comes from the first pt: anywhere in the topic, even inside a level as in xpt:1. The
// prefix is what lies before the slash in front of that level, which keeps a trailing slash in
// a//pt:j1, and the rest starts at that level. A topic with no pt: gives two empty strings.
TEST(AddressDetach, Table) {
    struct Case {
        const char* topic;
        const char* prefix;
        const char* rest;
    };
    const Case cases[] = {
        {"a/b/pt:j1/mt:cmd", "a/b", "pt:j1/mt:cmd"},
        {"pt:j1/mt:cmd", "", "pt:j1/mt:cmd"},
        {"a/b/c", "", ""},
        {"a/xpt:1/mt:cmd", "a", "xpt:1/mt:cmd"},
        {"", "", ""},
        {"a//pt:j1", "a/", "pt:j1"},
        {"a/pt:1/pt:2", "a", "pt:1/pt:2"},
    };
    for (const auto& c : cases) {
        auto [prefix, rest] = DetachGlobalPrefixFromTopic(c.topic);
        EXPECT_EQ(prefix, c.prefix) << c.topic;
        EXPECT_EQ(rest, c.rest) << c.topic;
    }
}

// Levels are split on /; + matches exactly one level, an empty one included; # matches all
// remaining levels or none, so a/# includes a. Matching is case-sensitive, and $ levels get no
// special treatment.
TEST(TopicFilter, RouteIncludesTopic) {
    struct Case {
        const char* route;
        const char* topic;
        bool match;
    };
    const Case cases[] = {
        {"pt:j1/mt:cmd/#", "pt:j1/mt:cmd", true},
        {"pt:j1/mt:cmd/#", "pt:j1/mt:cmd/rt:ad", true},
        {"pt:j1/mt:cmd/#", "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", true},
        {"pt:j1/mt:cmd/#", "pt:j1/mt:evt/rt:ad", false},
        {"pt:j1/+/rt:ad", "pt:j1/mt:evt/rt:ad", true},
        {"pt:j1/+/rt:ad", "pt:j1/mt:evt/rt:ad/rn:zigbee", false},
        {"pt:j1/+/rt:ad", "pt:j1/rt:ad", false},
        {"a/b", "a", false},
        {"a", "a/b", false},
        {"a/b", "a/b", true},
        {"+", "", true},
        {"+", "a/b", false},
        {"#", "", true},
        {"#", "a/b/c", true},
        {"a/#", "a", true},
        {"a/+", "a/", true},  // "+" matches the empty level
        {"a/+", "a", false},
        {"+/+", "/", true},
        {"$SYS/#", "$SYS/x", true},
        {"+/x", "$SYS/x", true},  // no special treatment for "$"
        {"", "", true},
        {"", "a", false},
        {"pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+", "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", true},
        {"pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+", "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp", false},
        {"A", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.match) << c.route << " vs " << c.topic;
}

// Topic and route each have 200001 levels, all matched by +; a matcher that used one stack frame
// per level could run out of stack here.
TEST(TopicFilter, DeepTopicDoesNotExhaustTheStack) {
    std::string topic = "a";
    std::string route = "+";
    for (int i = 0; i < 200000; ++i) {
        topic += "/a";
        route += "/+";
    }
    EXPECT_TRUE(RouteIncludesTopic(route, topic));
    // One route level more than the topic has: no match.
    EXPECT_FALSE(RouteIncludesTopic(route + "/x", topic));
}

}  // namespace
}  // namespace mp::zavo
