#include "zavo/message.h"

#include "common/random_source.h"
#include "common/time_text.h"
#include "common/wall_time.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/printable.h"
#include "zavo/json_walk.h"

namespace mp::zavo {
namespace {

using json = nlohmann::ordered_json;

// ---- reading -------------------------------------------------------------

// A value refused before it is parsed: writing it again recurses once per
// level, and a hostile sender must not be able to overflow the delivery
// thread's stack or make it build a deep tree.
constexpr std::size_t kMaxDepth = 512;

// One value as it stands in the payload, parsed on its own when read.
Result<json> parseValue(const JsonItem& item) {
    if (item.depth > kMaxDepth)
        return {json{}, error("value nested deeper than " + std::to_string(kMaxDepth) + " levels")};
    try {
        return {json::parse(item.value), Err{}};
    } catch (const json::exception& e) {
        return {json{}, error(e.what())};
    }
}

// A member with its name decoded (none when the name is not a valid JSON
// string).
struct Member {
    std::optional<std::string> name;
    JsonItem item;
};

// The members of the object in `text`, each name once: a name given twice
// keeps its first place and its last value, as a JSON reader that builds the
// object would have it. The walk's own fault goes to `fault`; the members
// before it are kept.
std::vector<Member> objectMembers(std::string_view text, Err* fault = nullptr) {
    std::vector<Member> out;
    std::map<std::string, std::size_t, std::less<>> place;
    Err err = walkObject(text, [&](const JsonItem& item) {
        Member m{decodeName(item.name), item};
        if (m.name) {
            auto [it, fresh] = place.emplace(*m.name, out.size());
            if (!fresh) {
                out[it->second].item = item;
                return;
            }
        }
        out.push_back(std::move(m));
    });
    if (fault) *fault = std::move(err);
    return out;
}

// The envelope's top-level members. Only the members the envelope reads are
// ever parsed; the others ("tags", "ver", anything unknown) are only stepped
// over, whatever they hold. Bytes after the object are ignored. A payload
// that is not an object, or whose object is not well formed, gives its fault
// to every read, as a reader that cannot parse the document would.
class Reader {
public:
    explicit Reader(std::string_view bytes) {
        std::vector<Member> members = objectMembers(bytes, &docErr_);
        if (docErr_) return;
        for (Member& m : members)
            if (m.name) members_.emplace(std::move(*m.name), m.item);
    }

    // The member's parsed value, or the read's error.
    Result<json> member(const char* key) const {
        if (docErr_) return {json{}, docErr_};
        auto it = members_.find(key);
        if (it == members_.end())
            return {json{}, error(std::string("[json.exception.out_of_range.403] key '") + key + "' not found")};
        return parseValue(it->second);
    }

    // The member's text, for reads that walk it; none when missing.
    const JsonItem* raw(const char* key) const {
        if (docErr_) return nullptr;
        auto it = members_.find(key);
        return it == members_.end() ? nullptr : &it->second;
    }

private:
    Err docErr_;
    std::map<std::string, JsonItem, std::less<>> members_;
};

Result<std::string> asString(const json& v) {
    try {
        return {v.get<std::string>(), Err{}};
    } catch (const json::exception& e) {
        return {"", error(e.what())};
    }
}

// Integers must be JSON integers within 64 signed bits; the reader would
// silently truncate a float or wrap a large unsigned number.
Result<std::int64_t> asInt(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return {0, error("value out of range for a 64-bit integer: " + v.dump())};
        return {static_cast<std::int64_t>(u), Err{}};
    }
    if (v.is_number_integer()) return {v.get<std::int64_t>(), Err{}};
    if (v.is_number_float()) return {0, error("value is not an integer: " + v.dump())};
    try {
        return {v.get<std::int64_t>(), Err{}};  // not a number: the reader's own text
    } catch (const json::exception& e) {
        return {0, error(e.what())};
    }
}

Result<double> asFloat(const json& v) {
    try {
        return {v.get<double>(), Err{}};
    } catch (const json::exception& e) {
        return {0.0, error(e.what())};
    }
}

Result<bool> asBool(const json& v) {
    try {
        return {v.get<bool>(), Err{}};
    } catch (const json::exception& e) {
        return {false, error(e.what())};
    }
}

// Parses one item and converts it; a value that does not parse fails like a
// conversion does.
template <class T>
Result<T> convert(const JsonItem& item, Result<T> (*as)(const json&)) {
    auto v = parseValue(item);
    if (v.err) return {T{}, v.err};
    return as(v.value);
}

bool startsWith(const JsonItem* item, char c) { return item && !item->value.empty() && item->value.front() == c; }

// Each element parsed on its own; one that fails gives the zero value.
template <class T>
std::vector<T> readArray(const JsonItem* val, Result<T> (*as)(const json&)) {
    std::vector<T> out;
    if (!startsWith(val, '[')) return out;
    (void)walkArray(val->value, [&](const JsonItem& el) { out.push_back(convert(el, as).value); });
    return out;
}

// Each member parsed on its own and stored under its name; each sets the
// outcome anew, so the last one counts. A member whose name does not decode
// fails and is not stored.
template <class T>
std::map<std::string, T> readMap(const JsonItem* val, Result<T> (*as)(const json&), Err& outcome) {
    std::map<std::string, T> out;
    if (!startsWith(val, '{')) return out;
    for (const Member& m : objectMembers(val->value)) {
        if (!m.name) {
            outcome = error("member name is not a valid JSON string: " + printable(m.item.name, 64));
            continue;
        }
        auto r = convert(m.item, as);
        out[*m.name] = r.value;
        outcome = r.err;
    }
    return out;
}

template <class T>
void readScalar(const Reader& rd, ZavoMessage& msg, Err& outcome, Result<T> (*as)(const json&)) {
    auto val = rd.member("val");
    if (val.err) {
        msg.Value = T{};
        outcome = val.err;
        return;
    }
    auto r = as(val.value);
    msg.Value = r.value;
    outcome = r.err;
}

bool isTrue(const json& el) { return el.is_boolean() && el.get<bool>(); }

// ---- writing -------------------------------------------------------------

Err checkFloat(double d) {
    if (std::isnan(d)) return error("unsupported value: NaN");
    if (std::isinf(d)) return error(d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
    return {};
}

Err checkJson(const json& j) {
    if (j.is_number_float()) return checkFloat(j.get<double>());
    if (j.is_structured())
        for (const auto& el : j)
            if (auto e = checkJson(el)) return e;
    return {};
}

struct ValueWriter {
    json& out;
    Err err;

    void operator()(std::monostate) { out = nullptr; }
    void operator()(const std::string& s) { out = s; }
    void operator()(std::int64_t i) { out = i; }
    void operator()(double d) {
        err = checkFloat(d);
        out = d;
    }
    void operator()(bool b) { out = b; }
    void operator()(const JsonObject& o) {
        err = checkJson(o.json);
        out = o.json;
    }
    void operator()(const std::vector<double>& v) {
        for (double d : v)
            if (!err) err = checkFloat(d);
        out = v;
    }
    void operator()(const std::map<std::string, double>& m) {
        for (const auto& [k, d] : m)
            if (!err) err = checkFloat(d);
        out = m;  // std::map iterates in ascending byte order of the names
    }
    template <class T>
    void operator()(const T& v) {
        out = v;
    }
};

// ---- identity --------------------------------------------------------------

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Used only when the system's random source fails: a message id must still
// be unique, it need not be secret. Seeded from both clocks, the process id
// and a process-wide counter, so two ids of one process never repeat and ids
// of two processes are unlikely to meet.
void fallbackRandom(std::uint8_t* buf, std::size_t len) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t state =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 1) ^
        (static_cast<std::uint64_t>(::getpid()) << 48) ^ (counter.fetch_add(1) * 0xd1b54a32d192ed03ULL);
    for (std::size_t i = 0; i < len; i += 8) {
        std::uint64_t r = splitmix64(state);
        for (std::size_t k = 0; k < 8 && i + k < len; ++k) buf[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
}

}  // namespace

bool systemRandom(std::uint8_t* buf, std::size_t len) { return random_source::systemSource(buf, len); }

std::string newUUIDv4(const RandomSource& source) {
    std::uint8_t b[16] = {};
    if (!source || !source(b, sizeof b)) {
        // The source failed: make the id from the fallback generator rather
        // than fail the message; the failure is logged once per process.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) log::error("<MqttAd> Random source failed, message ids use the fallback generator");
        fallbackRandom(b, sizeof b);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

std::string formatCreationTime(std::chrono::system_clock::time_point t) {
    const auto epochMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto local = localTimeText(epochMs);
    const long off = local.utcOffsetSeconds;
    const long absOff = off < 0 ? -off : off;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', absOff / 3600, (absOff % 3600) / 60);
    return local.text + buf;
}

ZavoMessage NewMessage(std::string type, std::string service, std::string valueType, Value value,
                       std::optional<Props> props, std::optional<Tags> tags, const ZavoMessage* request) {
    ZavoMessage msg;
    msg.Version = "1";
    msg.Type = std::move(type);
    msg.Service = std::move(service);
    msg.ValueType = std::move(valueType);
    msg.Value = std::move(value);
    msg.Properties = std::move(props);
    msg.Tags = std::move(tags);
    msg.CreationTime = formatCreationTime(wall_time::now());
    msg.UID = newUUIDv4();
    if (request) msg.CorrelationID = request->UID;
    return msg;
}

Result<ZavoMessage> NewMessageFromBytes(std::string_view bytes) {
    const Reader rd(bytes);
    ZavoMessage msg;
    Err outcome;

    // Each of the three reads sets the outcome: only the last one counts.
    for (auto [key, field] :
         {std::pair{"type", &msg.Type}, std::pair{"serv", &msg.Service}, std::pair{"val_t", &msg.ValueType}}) {
        auto m = rd.member(key);
        if (m.err) {
            outcome = m.err;
            continue;
        }
        auto s = asString(m.value);
        *field = s.value;
        outcome = s.err;
    }

    // Identity fields: failures leave them empty and do not touch the outcome.
    for (auto [key, field] :
         {std::pair{"uid", &msg.UID}, std::pair{"corid", &msg.CorrelationID}, std::pair{"ctime", &msg.CreationTime}}) {
        auto m = rd.member(key);
        if (m.err) continue;
        *field = asString(m.value).value;
    }

    const std::string& vt = msg.ValueType;
    if (vt == "string") {
        readScalar<std::string>(rd, msg, outcome, asString);
    } else if (vt == "int") {
        readScalar<std::int64_t>(rd, msg, outcome, asInt);
    } else if (vt == "float") {
        readScalar<double>(rd, msg, outcome, asFloat);
    } else if (vt == "bool") {
        readScalar<bool>(rd, msg, outcome, asBool);
    } else if (vt == "object") {
        // The value stays empty; ValueObj gets the compact JSON text of "val".
        auto val = rd.member("val");
        outcome = val.err;
        if (val.ok()) msg.ValueObj = val.value.dump();
    } else if (vt == "str_array") {
        msg.Value = readArray<std::string>(rd.raw("val"), asString);
    } else if (vt == "int_array") {
        msg.Value = readArray<std::int64_t>(rd.raw("val"), asInt);
    } else if (vt == "float_array") {
        msg.Value = readArray<double>(rd.raw("val"), asFloat);
    } else if (vt == "bool_array") {
        // true exactly for the literal true; anything else is false.
        msg.Value = readArray<bool>(rd.raw("val"), [](const json& el) { return Result<bool>{isTrue(el), Err{}}; });
    } else if (vt == "str_map") {
        msg.Value = readMap<std::string>(rd.raw("val"), asString, outcome);
    } else if (vt == "int_map") {
        msg.Value = readMap<std::int64_t>(rd.raw("val"), asInt, outcome);
    } else if (vt == "float_map") {
        msg.Value = readMap<double>(rd.raw("val"), asFloat, outcome);
    } else if (vt == "bool_map") {
        msg.Value = readMap<bool>(rd.raw("val"), asBool, outcome);
    }

    // A new, empty map even without "props"; each member sets the outcome.
    msg.Properties = readMap<std::string>(rd.raw("props"), asString, outcome);

    // "ver" and "tags" are not read.
    return {std::move(msg), outcome};
}

Result<nlohmann::ordered_json> toJson(const ZavoMessage& msg) {
    json j = json::object();
    j["type"] = msg.Type;
    j["serv"] = msg.Service;
    j["val_t"] = msg.ValueType;
    ValueWriter w{j["val"], Err{}};
    std::visit(w, msg.Value);
    if (w.err) return {json{}, w.err};
    j["tags"] = msg.Tags ? json(*msg.Tags) : json(nullptr);
    j["props"] = msg.Properties ? json(*msg.Properties) : json(nullptr);
    j["ver"] = msg.Version;
    j["corid"] = msg.CorrelationID;
    j["ctime"] = msg.CreationTime;
    j["uid"] = msg.UID;
    return {std::move(j), Err{}};
}

Result<std::string> Marshal(const ZavoMessage& msg) {
    auto j = toJson(msg);
    if (j.err) return {"", j.err};
    try {
        // Bytes that are not UTF-8 are replaced rather than failing the
        // message: only values JSON cannot hold make writing fail.
        return {j.value.dump(-1, ' ', false, json::error_handler_t::replace), Err{}};
    } catch (const json::exception& e) {
        return {"", error(e.what())};
    }
}

}  // namespace mp::zavo
