// The envelope: creation, identity, creation-time text, JSON writing and the
// reading rules of received payloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <set>

#include "common/log.h"
#include "common/random_source.h"
#include "common/wall_time.h"
#include "loop/clock.h"
#include "zavo/message.h"

namespace mp::zavo {
namespace {

using nlohmann::ordered_json;
using ::testing::Eq;
using ::testing::HasSubstr;

// Lowercase hex in groups of 8-4-4-4-12, where the third group starts with the version digit 4 and
// the fourth with a variant digit of 8, 9, a or b.
const std::regex kUidShape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// ---- creation --------------------------------------------------------------

TEST(NewMessage, StateReportIsWrittenWithAllTenKeysInOrder) {
    // No tags and no request are given; in the output below they show up as "tags":null and an
    // empty corid, while the empty Props{} is written as {}.
    ZavoMessage m =
        NewMessage("evt.state.report", "zigbee", "string", std::string("STARTING"), Props{}, std::nullopt, nullptr);
    auto text = Marshal(m);
    ASSERT_TRUE(text.ok()) << text.err.text();
    // The ten keys come in a fixed order: type, serv, val_t, val, tags, props, ver, corid, ctime
    // and uid; ver "1" is filled in by NewMessage.
    EXPECT_EQ(text.value, R"({"type":"evt.state.report","serv":"zigbee","val_t":"string","val":"STARTING",)"
                          R"("tags":null,"props":{},"ver":"1","corid":"","ctime":")" +
                              m.CreationTime + R"(","uid":")" + m.UID + R"("})");
    EXPECT_TRUE(std::regex_match(m.UID, kUidShape)) << m.UID;
    // The fraction of a second has one to three digits or is left out, and the zone is always a
    // numeric offset.
    EXPECT_TRUE(
        std::regex_match(m.CreationTime, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?[+-]\d\d:\d\d$)")))
        << m.CreationTime;
    // ValueObj stays empty because the value is not an object.
    EXPECT_TRUE(m.ValueObj.empty());
}

TEST(NewMessage, AnswerCarriesTheRequestUid) {
    ZavoMessage req = NewMessage("cmd.x", "zigbee", "null", std::monostate{}, std::nullopt, std::nullopt, nullptr);
    ZavoMessage ans = NewMessage("evt.x", "zigbee", "null", std::monostate{}, std::nullopt, std::nullopt, &req);
    // A request passed as the last argument makes the answer's corid equal to the request's uid,
    // while the request itself has an empty corid.
    EXPECT_EQ(ans.CorrelationID, req.UID);
    EXPECT_EQ(req.CorrelationID, "");
    EXPECT_NE(ans.UID, req.UID);
    EXPECT_EQ(ans.Version, "1");
}

TEST(NewMessage, UidsDifferAndHaveTheVersion4Shape) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string uid = NewMessage("t", "s", "int", std::int64_t{1}, std::nullopt, std::nullopt, nullptr).UID;
        ASSERT_EQ(uid.size(), 36u);
        // Index 14 is the version digit: 8 hex digits, a dash, 4 more and a dash come before it (8
        // + 1 + 4 + 1 = 14).
        EXPECT_EQ(uid[14], '4');
        // Index 19 is the variant digit: 14 + 4 digits + a dash = 19.
        EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, uid[19])));
        EXPECT_TRUE(std::regex_match(uid, kUidShape)) << uid;
        seen.insert(uid);
    }
    // 1000 entries in the set means no uid repeated.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, VersionAndVariantBitsAreForced) {
    // The source fills n bytes and reports success; here it sets every bit.
    auto ones = [](std::uint8_t* b, std::size_t n) {
        std::fill(b, b + n, 0xFF);
        return true;
    };
    auto zeros = [](std::uint8_t* b, std::size_t n) {
        std::fill(b, b + n, 0x00);
        return true;
    };
    // Even with every bit set, byte 6 becomes 0x4f (low nibble kept, high nibble set to 4) and
    // byte 8 becomes 0xbf (top two bits set to 10).
    EXPECT_EQ(newUUIDv4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // With every bit clear, the forced bits alone remain: 0x40 in byte 6 and 0x80 in byte 8.
    EXPECT_EQ(newUUIDv4(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, FailingSourceStillGivesDistinctIdsAndOneLogLine) {
    std::vector<std::string> lines;
    // The sink lambda holds a reference to the local lines vector.
    log::setSink([&](std::string_view l) { lines.emplace_back(l); });
    auto broken = [](std::uint8_t*, std::size_t) { return false; };
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string uid = newUUIDv4(broken);
        EXPECT_TRUE(std::regex_match(uid, kUidShape)) << uid;
        seen.insert(uid);
    }
    // The sink is reset before any ASSERT can leave the test, so the logger never keeps a
    // reference to the destroyed vector.
    log::setSink(nullptr);
    EXPECT_EQ(seen.size(), 100u);
    ASSERT_EQ(lines.size(), 1u);  // once per process, not per message
    EXPECT_THAT(lines[0], HasSubstr("Random source failed"));
}

TEST(Uuid, SystemSourceDelivers) {
    std::uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(systemRandom(a, sizeof a));
    ASSERT_TRUE(systemRandom(b, sizeof b));
    // Two 16-byte draws from the system source are expected to differ.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// ---- creation time ---------------------------------------------------------

class CreationTime : public ::testing::Test {
protected:
    // TZ is saved so that TearDown can put back the zone the process had.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
    }
    // When TZ was unset, it is removed rather than set to an empty text; tzset makes the C library
    // read the restored value.
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // POSIX TZ strings put the offset west of UTC, so "CET-1" means +01:00 and "EST5" means
    // -05:00.
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // 2026-12-14T09:06:40Z plus the given microseconds.
    static std::chrono::system_clock::time_point at(long long micros) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1797239200)) +
               std::chrono::microseconds(micros);
    }

private:
    std::optional<std::string> saved_;
};

// A new envelope is stamped with the wall time of the clock the process
// runs on and takes its id from the process's random source: a run on a
// virtual clock with a seeded source makes the same envelope every time.
TEST_F(CreationTime, NewEnvelopesTakeTheProcesssClockAndRandomSource) {
    zone("CET-1");
    loop::VirtualClock clock(at(120000));
    // 120 ms past the second plus 5 ms gives the ".125" expected below.
    clock.advance(std::chrono::milliseconds(5));
    // Creation time is now read from the virtual clock and ids come from the counting source,
    // until both are reset to nullptr.
    wall_time::use(&clock);
    // Fills byte i with i, so the 16 bytes run from 0x00 to 0x0f.
    random_source::use([](std::uint8_t* b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
        return true;
    });
    const ZavoMessage m = NewMessage("evt.x", "zigbee", "null", std::monostate{}, std::nullopt, std::nullopt, nullptr);
    // Both are reset before the last NewMessage so that it uses the system's clock and source.
    wall_time::use(nullptr);
    random_source::use(nullptr);
    EXPECT_EQ(m.CreationTime, "2026-12-14T10:06:40.125+01:00");
    // Byte 6 (0x06) becomes 0x46 and byte 8 (0x08) becomes 0x88 through the forced version and
    // variant bits, and the other bytes keep their counting values.
    EXPECT_EQ(m.UID, "00010203-0405-4607-8809-0a0b0c0d0e0f");
    // The system's own again.
    EXPECT_NE(NewMessage("evt.x", "zigbee", "null", std::monostate{}, std::nullopt, std::nullopt, nullptr).UID, m.UID);
}

TEST_F(CreationTime, Layout) {
    struct Case {
        const char* tz;
        long long micros;
        const char* text;
    };
    // Milliseconds are truncated and trailing zeros dropped: 120999 µs gives 120 ms, written
    // ".12"; 500 µs gives 0 ms and no fraction at all.
    const Case cases[] = {
        {"CET-1", 120000, "2026-12-14T10:06:40.12+01:00"},
        {"CET-1", 0, "2026-12-14T10:06:40+01:00"},
        {"CET-1", 120999, "2026-12-14T10:06:40.12+01:00"},  // truncated, not rounded
        {"CET-1", 999999, "2026-12-14T10:06:40.999+01:00"},
        {"CET-1", 100000, "2026-12-14T10:06:40.1+01:00"},
        {"CET-1", 1000, "2026-12-14T10:06:40.001+01:00"},
        {"CET-1", 500, "2026-12-14T10:06:40+01:00"},  // below a millisecond
        {"UTC0", 0, "2026-12-14T09:06:40+00:00"},
        {"EST5", 0, "2026-12-14T04:06:40-05:00"},
        {"IST-5:30", 0, "2026-12-14T14:36:40+05:30"},
        {"NST3:30", 250000, "2026-12-14T05:36:40.25-03:30"},
    };
    // The zone is changed between cases, and TearDown restores it once the test ends.
    for (const auto& c : cases) {
        zone(c.tz);
        EXPECT_EQ(formatCreationTime(at(c.micros)), c.text) << c.tz << " " << c.micros;
    }
}

// ---- writing ---------------------------------------------------------------

ZavoMessage bare(std::string valueType, Value v) {
    // Only type, service, value type and value are set; the rest keeps its defaults.
    ZavoMessage m;
    m.Type = "t";
    m.Service = "s";
    m.ValueType = std::move(valueType);
    m.Value = std::move(v);
    return m;
}

std::string valText(const ZavoMessage& m) {
    auto text = Marshal(m);
    EXPECT_TRUE(text.ok()) << text.err.text();
    // The output is parsed again and only val is dumped, so each case compares the value alone.
    return ordered_json::parse(text.value)["val"].dump();
}

TEST(Marshal, AbsentFieldsAreNullAndEmptyTextsStay) {
    // Absent optional tags and props, and an empty value, are written as null; empty strings are
    // written as "".
    auto text = Marshal(ZavoMessage{});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(
        text.value,
        R"({"type":"","serv":"","val_t":"","val":null,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})");
}

TEST(Marshal, ValueForms) {
    struct Case {
        const char* name;
        Value v;
        const char* val;
    };
    // std::map orders its keys by byte, so "B" (0x42) comes before "a" (0x61) and "b", and the
    // two-byte é comes last; a JsonObject keeps the order it was given.
    const Case cases[] = {
        {"string", std::string("a\"b"), R"("a\"b")"},
        {"int min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"int max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {"float", 2.5, "2.5"},
        {"bool", true, "true"},
        {"str_array", std::vector<std::string>{"b", "a"}, R"(["b","a"])"},
        {"int_array", std::vector<std::int64_t>{3, -1}, "[3,-1]"},
        {"bool_array", std::vector<bool>{true, false}, "[true,false]"},
        {"empty array", std::vector<std::string>{}, "[]"},
        {"str_map by byte order",
         std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xc3\xa9", "4"}},
         "{\"B\":\"3\",\"a\":\"2\",\"b\":\"1\",\"\xc3\xa9\":\"4\"}"},
        {"int_map", std::map<std::string, std::int64_t>{{"z", 1}, {"y", 2}}, R"({"y":2,"z":1})"},
        {"bool_map", std::map<std::string, bool>{{"on", true}}, R"({"on":true})"},
        {"object keeps its order", JsonObject{ordered_json::parse(R"({"z":1,"a":[1,{"k":null}]})")},
         R"({"z":1,"a":[1,{"k":null}]})"},
        {"absent", std::monostate{}, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(valText(bare("x", c.v)), c.val) << c.name;
}

TEST(Marshal, UnrepresentableFloatsFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and the infinities fail even when nested in an array, a map or an object, because JSON
    // has no way to write them.
    const Value bad[] = {nan,
                         inf,
                         -inf,
                         std::vector<double>{1.0, nan},
                         std::map<std::string, double>{{"a", inf}},
                         JsonObject{ordered_json::object({{"deep", ordered_json::array({1, nan})}})}};
    for (const auto& v : bad) {
        auto text = Marshal(bare("float", v));
        // The whole Marshal fails and returns no text, rather than writing null for the bad
        // number.
        EXPECT_TRUE(text.err) << "value index " << v.index();
        EXPECT_THAT(text.err.text(), HasSubstr("unsupported value"));
        EXPECT_TRUE(text.value.empty());
    }
}

TEST(Marshal, TagsAndPropsWhenPresent) {
    ZavoMessage m = bare("null", std::monostate{});
    // Tags are written in the order given.
    m.Tags = Tags{"x", "a"};
    m.Properties = Props{{"z", "1"}, {"a", "2"}};
    // ValueObj is set here only to show that Marshal never writes it.
    m.ValueObj = R"({"never":"written"})";
    auto j = ordered_json::parse(Marshal(m).value);
    EXPECT_EQ(j["tags"].dump(), R"(["x","a"])");
    // Props is ordered by key, so "a" is written before "z" whatever the insertion order.
    EXPECT_EQ(j["props"].dump(), R"({"a":"2","z":"1"})");
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(Marshal(m).value.find("never"), std::string::npos);
}

TEST(Marshal, InvalidUtf8IsReplacedNotFailed) {
    // 0xff cannot start any UTF-8 sequence.
    auto text = Marshal(bare("string", std::string("a\xff")));
    ASSERT_TRUE(text.ok()) << text.err.text();
    // The bad byte becomes U+FFFD, encoded as EF BF BD, and the rest of the text is kept.
    EXPECT_THAT(text.value, HasSubstr("\"val\":\"a\xef\xbf\xbd\""));
}

// ---- reading ---------------------------------------------------------------

TEST(Decode, OutcomeRules) {
    struct Case {
        const char* name;
        const char* payload;
        bool err;
        std::function<void(const ZavoMessage&)> check;
    };
    // Members are read in turn (type, serv, val_t, then val and props, with map members in payload
    // order), and the outcome is that of the last read: in {"b":1,"a":true} the good "a" comes
    // last, so there is no error. A failed read leaves zero, false or an empty text.
    const Case cases[] = {
        {"missing type, later reads succeed", R"({"serv":"s","val_t":"null"})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Type, "");
             EXPECT_EQ(m.Service, "s");
         }},
        {"bad type, later reads succeed", R"({"type":1,"serv":"s","val_t":"null"})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Type, ""); }},
        {"missing val_t is the last read", R"({"type":"t","serv":"s"})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Type, "t"); }},
        {"int from a float fails with zero", R"({"type":"t","serv":"s","val_t":"int","val":1.5})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::int64_t{0})); }},
        {"int too large", R"({"type":"t","serv":"s","val_t":"int","val":9223372036854775808})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::int64_t{0})); }},
        {"int negative", R"({"type":"t","serv":"s","val_t":"int","val":-42})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::int64_t{-42})); }},
        {"float from an integer", R"({"type":"t","serv":"s","val_t":"float","val":3})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(3.0)); }},
        {"float from a string", R"({"type":"t","serv":"s","val_t":"float","val":"3"})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(0.0)); }},
        {"string missing val", R"({"type":"t","serv":"s","val_t":"string"})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::string())); }},
        {"string with escapes", R"({"type":"t","serv":"s","val_t":"string","val":"a\"b\u00e9"})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::string("a\"b\xc3\xa9"))); }},
        {"bool from 1", R"({"type":"t","serv":"s","val_t":"bool","val":1})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(false)); }},
        {"bool_array: only true is true", R"({"type":"t","serv":"s","val_t":"bool_array","val":[true,1,false,"true"]})",
         false,
         [](const ZavoMessage& m) {
             // 1 and "true" are not booleans, so they read as false, yet the array as a whole
             // reports no error.
             EXPECT_EQ(m.Value, Value(std::vector<bool>{true, false, false, false}));
         }},
        {"int_array: bad elements are zero", R"({"type":"t","serv":"s","val_t":"int_array","val":[1,"2",1.5,3]})",
         false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Value, Value(std::vector<std::int64_t>{1, 0, 0, 3}));
         }},
        {"str_array: bad elements are empty", R"({"type":"t","serv":"s","val_t":"str_array","val":["a",1]})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Value, Value(std::vector<std::string>{"a", ""}));
         }},
        {"float_array", R"({"type":"t","serv":"s","val_t":"float_array","val":[1,2.5,"x"]})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Value, Value(std::vector<double>{1.0, 2.5, 0.0}));
         }},
        {"array without val", R"({"type":"t","serv":"s","val_t":"int_array"})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::vector<std::int64_t>{})); }},
        {"bool_map: last member fails", R"({"type":"t","serv":"s","val_t":"bool_map","val":{"a":true,"b":1}})", true,
         [](const ZavoMessage& m) {
             // The map is the same as in the next case; only which member came last in the payload
             // decides the error.
             EXPECT_EQ(m.Value, Value(std::map<std::string, bool>{{"a", true}, {"b", false}}));
         }},
        {"bool_map: last member succeeds", R"({"type":"t","serv":"s","val_t":"bool_map","val":{"b":1,"a":true}})",
         false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Value, Value(std::map<std::string, bool>{{"a", true}, {"b", false}}));
         }},
        {"bool_map: a failing props member decides",
         R"({"type":"t","serv":"s","val_t":"bool_map","val":{"b":1,"a":true},"props":{"p":1}})", true,
         [](const ZavoMessage& m) {
             // Props is read after val, so its failing "p":1 (kept as "") overrides val's good
             // last member.
             EXPECT_EQ(m.Properties, Props({{"p", ""}}));
         }},
        {"bool_map: a good props member decides",
         R"({"type":"t","serv":"s","val_t":"bool_map","val":{"a":true,"b":1},"props":{"p":"x"}})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Properties, Props({{"p", "x"}}));
         }},
        {"props member clears a value error", R"({"type":"t","serv":"s","val_t":"int","val":1.5,"props":{"p":"x"}})",
         false, [](const ZavoMessage&) {}},
        {"props: last member fails", R"({"type":"t","serv":"s","val_t":"null","props":{"a":"x","b":2}})", true,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Properties, Props({{"a", "x"}, {"b", ""}}));
         }},
        {"props: last member succeeds", R"({"type":"t","serv":"s","val_t":"null","props":{"b":2,"a":"x"}})", false,
         [](const ZavoMessage&) {}},
        {"str_map", R"({"type":"t","serv":"s","val_t":"str_map","val":{"b":"2","a":2}})", true,
         [](const ZavoMessage& m) {
             // "a":2 is not a string and is the last member read, so it becomes "" and the read
             // fails.
             EXPECT_EQ(m.Value, Value(std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));
         }},
        {"int_map", R"({"type":"t","serv":"s","val_t":"int_map","val":{"a":1.5,"b":2}})", false,
         [](const ZavoMessage& m) {
             // "a":1.5 becomes 0, but the good "b" that follows clears the error.
             EXPECT_EQ(m.Value, Value(std::map<std::string, std::int64_t>{{"a", 0}, {"b", 2}}));
         }},
        {"float_map", R"({"type":"t","serv":"s","val_t":"float_map","val":{"a":1,"b":"x"}})", true,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Value, Value(std::map<std::string, double>{{"a", 1.0}, {"b", 0.0}}));
         }},
        {"map without val", R"({"type":"t","serv":"s","val_t":"str_map"})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::map<std::string, std::string>{})); }},
        {"object: raw text, no value", R"({"type":"t","serv":"s","val_t":"object","val":{"x": 1}})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Value, Value(std::monostate{}));
             EXPECT_EQ(m.ValueObj, R"({"x":1})");
         }},
        {"object of another kind", R"({"type":"t","serv":"s","val_t":"object","val":[1,"a"]})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.ValueObj, R"([1,"a"])"); }},
        {"object without val", R"({"type":"t","serv":"s","val_t":"object"})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.ValueObj, ""); }},
        {"unknown value type reads no val", R"({"type":"t","serv":"s","val_t":"null","val":5})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(std::monostate{})); }},
        {"ver and tags are not read", R"({"type":"t","serv":"s","val_t":"null","ver":"2","tags":["a"]})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Version, "");
             EXPECT_FALSE(m.Tags.has_value());
         }},
        {"identity fields, bad ones left empty",
         R"({"type":"t","serv":"s","val_t":"null","uid":"u","corid":5,"ctime":"2026-12-14T10:06:40+01:00"})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.UID, "u");
             // corid 5 is not a string and is left empty, and the ctime read that comes after it
             // succeeds.
             EXPECT_EQ(m.CorrelationID, "");
             EXPECT_EQ(m.CreationTime, "2026-12-14T10:06:40+01:00");
         }},
        {"props null is no props", R"({"type":"t","serv":"s","val_t":"null","props":null})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Properties, Props{}); }},
        {"not JSON", "hello", true,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Type, "");
             EXPECT_EQ(m.ValueType, "");
             EXPECT_EQ(m.Properties, Props{});
         }},
        {"empty payload", "", true, [](const ZavoMessage&) {}},
        {"top level array", "[1,2]", true, [](const ZavoMessage& m) { EXPECT_EQ(m.Type, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value is filled in even when err is set, so the checks run in both cases.
        auto r = NewMessageFromBytes(c.payload);
        EXPECT_EQ(static_cast<bool>(r.err), c.err) << r.err.text();
        if (c.err) {
            EXPECT_FALSE(r.err.text().empty());
        }
        ASSERT_TRUE(r.value.Properties.has_value());  // decoding always makes a map
        c.check(r.value);
    }
}

TEST(Decode, ErrorTextsComeFromTheReader) {
    // These texts are passed on from the JSON reader as they are.
    EXPECT_THAT(NewMessageFromBytes("hello").err.text(), HasSubstr("parse error"));
    EXPECT_THAT(NewMessageFromBytes(R"({"type":"t","serv":"s"})").err.text(), HasSubstr("'val_t' not found"));
    EXPECT_THAT(NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":7})").err.text(),
                HasSubstr("type must be string, but is number"));
    EXPECT_THAT(NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"bool_map","val":{"a":"x"}})").err.text(),
                HasSubstr("type must be boolean, but is string"));
}

TEST(Decode, ObjectValueIsWrittenAgainAsNull) {
    // An object value is kept as raw text in ValueObj, while Value stays empty.
    auto r = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"object","val":{"x":1}})");
    ASSERT_TRUE(r.ok());
    auto j = ordered_json::parse(Marshal(r.value).value);
    // Marshal writes Value and not ValueObj, so the object comes back as null.
    EXPECT_TRUE(j["val"].is_null());
    EXPECT_EQ(j["props"].dump(), "{}");  // decoded envelopes have an empty map, written as {}
    EXPECT_TRUE(j["tags"].is_null());
}

TEST(Decode, DeeplyNestedObjectValueIsRefusedNotACrash) {
    // Builds a val of n opening brackets followed by n closing ones.
    auto nested = [](int levels) {
        return R"({"type":"t","serv":"s","val_t":"object","val":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    auto ok = NewMessageFromBytes(nested(512));
    EXPECT_TRUE(ok.ok()) << ok.err.text();
    // 512 levels are accepted and kept as 512 × 2 = 1024 characters.
    EXPECT_EQ(ok.value.ValueObj.size(), 1024u);

    auto deep = NewMessageFromBytes(nested(200000));
    EXPECT_EQ(deep.err.text(), "value nested deeper than 512 levels");
    EXPECT_EQ(deep.value.ValueObj, "");
    // The type read before the deep value is still kept.
    EXPECT_EQ(deep.value.Type, "t");
}

// Only the members the envelope reads are parsed: what a sender puts into a
// member the system never reads, or after the object, cannot make the
// message unreadable. A member that is read still fails by its own rules.
TEST(Decode, MembersNeverReadCannotMakeTheMessageUnreadable) {
    const std::string head = R"({"type":"cmd.set","serv":"zigbee","val_t":"string","val":"on")";
    // 100000 nested arrays, far beyond the 512-level limit, placed only where the reader never
    // looks.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* name;
        std::string payload;
        bool err;
        std::function<void(const ZavoMessage&)> check;
    };
    // The members a test checks are read normally, whatever surrounds them.
    const auto readable = [](const ZavoMessage& m) {
        EXPECT_EQ(m.Type, "cmd.set");
        EXPECT_EQ(m.Value, Value(std::string("on")));
        EXPECT_EQ(m.UID, "u1");
    };
    // Each case puts bad bytes, bad numbers, extra text or bad syntax into a member that is never
    // read, or places it after the object; only a truncated object, a failing read of val, val_t
    // or props, or props nested too deep gives an error.
    const Case cases[] = {
        {"Latin-1 byte in tags",
         head + R"(,"tags":["caf)"
                "\xe9"
                R"("],"uid":"u1"})",
         false, readable},
        {"Latin-1 byte in ctime: left empty",
         head + R"(,"ctime":"2026-12-14T10:06:40 h)"
                "\xe9"
                R"(","uid":"u1"})",
         false,
         [&](const ZavoMessage& m) {
             readable(m);
             EXPECT_EQ(m.CreationTime, "");
         }},
        {"ver out of range", head + R"(,"ver":1e400,"uid":"u1"})", false, readable},
        {"bytes after the object",
         head + R"(,"uid":"u1"} trailing {"x":)"
                "\xff",
         false, readable},
        {"second object after the first", head + R"(,"uid":"u1"}{"type":"other"})", false, readable},
        {"unknown member nested very deep", head + R"(,"x":)" + deep + R"(,"uid":"u1"})", false, readable},
        {"unknown member a reader would refuse", head + R"(,"x":[1,,2 tru],"y":-,"uid":"u1"})", false, readable},
        {"control byte in an unknown member", head + ",\"x\":\"a\nb\",\"uid\":\"u1\"}", false, readable},
        {"Latin-1 byte in type: val_t decides", "{\"type\":\"caf\xe9\",\"serv\":\"s\",\"val_t\":\"null\"}", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Type, ""); }},
        {"Latin-1 byte in a str_array element: that element is empty",
         "{\"type\":\"t\",\"serv\":\"s\",\"val_t\":\"str_array\",\"val\":[\"a\",\"\xe9\",\"c\"]}", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Value, Value(std::vector<std::string>{"a", "", "c"}));
         }},
        {"Latin-1 byte in a props member: that member fails",
         "{\"type\":\"t\",\"serv\":\"s\",\"val_t\":\"null\",\"props\":{\"a\":\"x\",\"b\":\"\xe9\"}}", true,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Properties, Props({{"a", "x"}, {"b", ""}}));
         }},
        {"Latin-1 byte in a props name: that member fails",
         "{\"type\":\"t\",\"serv\":\"s\",\"val_t\":\"null\",\"props\":{\"a\":\"x\",\"\xe9\":\"y\"}}", true,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Properties, Props({{"a", "x"}}));
         }},
        {"a later good props member decides",
         "{\"type\":\"t\",\"serv\":\"s\",\"val_t\":\"null\",\"props\":{\"b\":\"\xe9\",\"a\":\"x\"}}", false,
         [](const ZavoMessage&) {}},
        {"float out of range in val", R"({"type":"t","serv":"s","val_t":"float","val":1e400})", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Value, Value(0.0)); }},
        {"Latin-1 byte in val_t", "{\"type\":\"t\",\"serv\":\"s\",\"val_t\":\"caf\xe9\"}", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Type, "t"); }},
        {"object cut short", R"({"type":"t","serv":"s","val_t":"null","tags":[1,2)", true,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Type, ""); }},
        {"props nested too deep", R"({"type":"t","serv":"s","val_t":"null","props":{"a":)" + deep + "}}", true,
         [](const ZavoMessage&) {}},
        {"escaped member names are read", R"({"typ\u0065":"t","serv":"s","val_t":"null","uid":"\u0075"})", false,
         [](const ZavoMessage& m) {
             EXPECT_EQ(m.Type, "t");
             EXPECT_EQ(m.UID, "u");
         }},
        {"a member given twice: the last value", R"({"type":"a","serv":"s","val_t":"null","type":"b"})", false,
         [](const ZavoMessage& m) { EXPECT_EQ(m.Type, "b"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = NewMessageFromBytes(c.payload);
        EXPECT_EQ(static_cast<bool>(r.err), c.err) << r.err.text();
        c.check(r.value);
    }
    // The payload is 49 bytes long, so byte 50 is the position just past its end, where the
    // unclosed array runs out.
    EXPECT_THAT(NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"null","tags":[1,2)").err.text(),
                Eq("parse error at byte 50: unterminated array or object"));
}

TEST(Decode, RoundTripOfEveryValueForm) {
    // 0.25, 1.5 and -1.5 are exact in binary, so comparing with == after a round trip is exact.
    const std::pair<const char*, Value> forms[] = {
        {"string", std::string("x")},
        {"int", std::int64_t{-7}},
        {"float", 0.25},
        {"bool", true},
        {"str_array", std::vector<std::string>{"a", "b"}},
        {"int_array", std::vector<std::int64_t>{1, 2}},
        {"float_array", std::vector<double>{1.5}},
        {"bool_array", std::vector<bool>{false, true}},
        {"str_map", std::map<std::string, std::string>{{"k", "v"}}},
        {"int_map", std::map<std::string, std::int64_t>{{"k", 9}}},
        {"float_map", std::map<std::string, double>{{"k", -1.5}}},
        {"bool_map", std::map<std::string, bool>{{"k", false}, {"j", true}}},
    };
    // Each form is marshalled and decoded again with props and tags present.
    for (const auto& [vt, v] : forms) {
        ZavoMessage m = NewMessage("evt.x", "zigbee", vt, v, Props{{"p", "q"}}, Tags{"t"}, nullptr);
        auto r = NewMessageFromBytes(Marshal(m).value);
        EXPECT_TRUE(r.ok()) << vt << ": " << r.err.text();
        // The decoded value, props, uid and ctime must equal the originals; tags are not compared,
        // because decoding never reads them.
        EXPECT_EQ(r.value.Value, v) << vt;
        EXPECT_EQ(r.value.Properties, m.Properties) << vt;
        EXPECT_EQ(r.value.UID, m.UID);
        EXPECT_EQ(r.value.CreationTime, m.CreationTime);
    }
}

}  // namespace
}  // namespace mp::zavo
