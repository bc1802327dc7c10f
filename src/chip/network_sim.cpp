/*
 * Builds a simulated Zigbee network from a JSON scenario and serves its requests through a Chip.
 * Reading runs networkOf down through deviceOf, endpointOf, faultOf and the value readers, each of
 * which throws a ScenarioError carrying a dotted path such as devices[0].address at the first
 * problem. parseNetwork turns that, or a JSON error, into an error result. installNetwork
 * registers handlers for the network information, device information and endpoint information
 * requests and for every attribute-set request found in the host's cluster tables. The handlers
 * share one SimNetwork through a shared_ptr, find the device by the little-endian address in the
 * request's first two bytes, and build an answer with its status byte first. Each answer then goes
 * through pickFault and respond, where every matching fault counts the request.
 */
#include "chip/network_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "chip/chip.h"
#include "chip/trace.h"
#include "ncp/clusters/cluster.h"
#include "ncp/link/vocabulary.h"
#include "ncp/service/device.h"

namespace mp::chip {
namespace {

using json = nlohmann::json;

// What the simulated network knows of an attribute-set request: the cluster
// it belongs to and the full length of its answer, the data after the status
// byte (one less than the minimum length the host demands). Taken from the
// host's own cluster tables, so that the two cannot drift apart.
struct SetRequest {
    // The request's cluster, which SimDevice::serves checks before data is given.
    std::uint16_t cluster;
    // Data bytes after the status byte; a default answer is this many zeros.
    std::size_t length;
};

// For example, a request whose minLength is 5 gets a four-byte default answer; emplace keeps the
// first entry if a signature comes twice.
void addSet(std::map<std::uint16_t, SetRequest>& out, const mp::ncp::AttrSetRequest& request, std::uint16_t cluster) {
    out.emplace(request.signature(), SetRequest{cluster, request.minLength - std::size_t{1}});
}

template <class Record>
void addSetsOf(std::map<std::uint16_t, SetRequest>& out) {
    // std::apply unpacks the tuple attrSetsOf<Record>, and a fold adds each element's request
    // under the record's cluster id.
    std::apply([&](const auto&... set) { (addSet(out, set.request, Record::kClusterId), ...); },
               mp::ncp::attrSetsOf<Record>);
}

// The type_identity tag lets the alternatives of the variant ClusterRecord be deduced as Records,
// giving one addSetsOf call per alternative.
template <class... Records>
void addSetsOfEach(std::map<std::uint16_t, SetRequest>& out, std::type_identity<std::variant<Records...>>) {
    (addSetsOf<Records>(out), ...);
}

const std::map<std::uint16_t, SetRequest>& setRequests() {
    // Built once, on first use, and shared by clusterOfRequest, attributeSetSignatures and
    // defaultAnswer.
    static const std::map<std::uint16_t, SetRequest> table = [] {
        std::map<std::uint16_t, SetRequest> out;
        addSetsOfEach(out, std::type_identity<mp::ncp::ClusterRecord>{});
        // The groups' membership: capacity and a count of 0 by default.
        addSet(out, mp::ncp::group::kGetGroup, mp::ncp::Group::kClusterId);
        return out;
    }();
    return table;
}

std::string hex4(std::uint16_t v) {
    char buf[8];
    // For example, 0x200 gives "0x0200"; the buffer holds those six characters and their NUL.
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(v));
    return buf;
}

// ---- scenario reading ------------------------------------------------------
// The reader reports the first problem as a ScenarioError, caught once in
// parseNetwork and returned from there as an error value.

struct ScenarioError {
    // Holds "path: what", as fail builds it.
    std::string text;
};

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw ScenarioError{path + ": " + what}; }

// Refuses any key outside allowed, except "comment", which every checked object may carry; the
// keys in allowed are not required.
void onlyKeys(const json& obj, const std::string& path, std::initializer_list<const char*> allowed) {
    if (!obj.is_object()) fail(path, "must be an object");
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& key = it.key();
        if (key == "comment") continue;  // free text anywhere
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }))
            fail(path, "unknown key \"" + key + "\"");
    }
}

// A number given as a JSON number or as text in decimal or 0x-hex.
std::uint64_t unsignedValue(const json& v, const std::string& path, std::uint64_t max) {
    std::uint64_t out = 0;
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        fail(path, "must not be negative");
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Signs and a leading space are refused here because strtoull would accept them.
        if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') fail(path, "not a number: \"" + s + "\"");
        errno = 0;
        char* end = nullptr;
        // Base 0 reads "0x1234" as hex and digits without a leading zero as decimal.
        out = std::strtoull(s.c_str(), &end, 0);
        // errno catches overflow and *end catches trailing text, so both "12a" and a value beyond
        // 64 bits fail.
        if (errno != 0 || *end != '\0') fail(path, "not a number: \"" + s + "\"");
    } else {
        fail(path, "must be a number or a text like \"0x1234\"");
    }
    if (out > max) fail(path, "larger than " + std::to_string(max));
    return out;
}

std::int64_t signedValue(const json& v, const std::string& path, std::int64_t min, std::int64_t max) {
    std::int64_t out = 0;
    // A parsed non-negative integer is stored as unsigned by nlohmann/json, so this branch sees
    // negative numbers and the next one checks positives against max before converting.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
    } else if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) fail(path, "larger than " + std::to_string(max));
        out = static_cast<std::int64_t>(u);
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        errno = 0;
        char* end = nullptr;
        out = std::strtoll(s.c_str(), &end, 0);
        // Unlike unsignedValue, a sign is accepted here; the empty check is needed because strtoll
        // reads "" as 0 with end already at the NUL.
        if (s.empty() || errno != 0 || *end != '\0') fail(path, "not a number: \"" + s + "\"");
    } else {
        fail(path, "must be a number");
    }
    if (out < min || out > max) fail(path, "out of range " + std::to_string(min) + ".." + std::to_string(max));
    return out;
}

// The bound of 0xFF means the cast keeps the value unchanged.
std::uint8_t u8Value(const json& v, const std::string& path) {
    return static_cast<std::uint8_t>(unsignedValue(v, path, 0xFF));
}
std::uint16_t u16Value(const json& v, const std::string& path) {
    return static_cast<std::uint16_t>(unsignedValue(v, path, 0xFFFF));
}

// Only JSON true and false are accepted; 0 and 1 fail.
bool boolValue(const json& v, const std::string& path) {
    if (!v.is_boolean()) fail(path, "must be true or false");
    return v.get<bool>();
}

// Hex text: pairs of hexadecimal digits; spaces, ':' and '-' between pairs are ignored.
Bytes hexBytes(const std::string& text, const std::string& path) {
    Bytes out;
    // high holds the first digit of a pair, and is -1 while none is pending.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == '\n') {
            // Separators are allowed only between pairs, so "ab cd" gives AB CD while "a bcd"
            // fails.
            if (high >= 0) fail(path, "odd hex digit in \"" + text + "\"");
            continue;
        }
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            fail(path, "not hex: \"" + text + "\"");
        if (high < 0) {
            high = d;
        } else {
            // For example, the digits 'a' then 'b' give 0xAB.
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // Catches a lone digit left at the end, as in "abc".
    if (high >= 0) fail(path, "odd number of hex digits in \"" + text + "\"");
    return out;
}

void putLittle(Bytes& out, std::uint64_t v, int width) {
    // Least significant byte first, so 0x1234 at width 2 gives 34 12; bytes beyond the width are
    // dropped.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One typed item of an answer: {"u16": 4660}, {"i16": -100}, {"bool": true},
// {"text": "Acme", "size": 32}, ...
void typedItem(Bytes& out, const json& item, const std::string& path) {
    // A text item writes its characters and then NULs up to size, which defaults to the text
    // length and may not exceed 255; "Acme" with size 6 gives four text bytes and two zeros.
    if (item.contains("text")) {
        onlyKeys(item, path, {"text", "size"});
        if (!item["text"].is_string()) fail(path + ".text", "must be a text");
        const auto& text = item["text"].get_ref<const std::string&>();
        std::size_t size = text.size();
        if (item.contains("size")) size = unsignedValue(item["size"], path + ".size", 255);
        if (text.size() > size) fail(path, "text longer than its size " + std::to_string(size));
        out.insert(out.end(), text.begin(), text.end());
        out.resize(out.size() + (size - text.size()), 0x00);  // NUL padding, as devices send it
        return;
    }
    // Any other item must have exactly one key, so a "comment" beside a type key also fails here.
    if (item.size() != 1) fail(path, "needs exactly one of u8, i8, u16, i16, u32, i32, u64, bool, hex, text");
    const auto first = item.begin();
    const std::string& key = first.key();
    const json& v = first.value();
    const std::string at = path + "." + key;
    // Signed values reach two's complement through the cast and the width, so {"i16": -100} gives
    // 9C FF.
    if (key == "u8")
        putLittle(out, unsignedValue(v, at, 0xFF), 1);
    else if (key == "u16")
        putLittle(out, unsignedValue(v, at, 0xFFFF), 2);
    else if (key == "u32")
        putLittle(out, unsignedValue(v, at, 0xFFFFFFFFu), 4);
    else if (key == "u64")
        putLittle(out, unsignedValue(v, at, std::numeric_limits<std::uint64_t>::max()), 8);
    else if (key == "i8")
        putLittle(out, static_cast<std::uint64_t>(signedValue(v, at, -128, 127)), 1);
    else if (key == "i16")
        putLittle(out, static_cast<std::uint64_t>(signedValue(v, at, -32768, 32767)), 2);
    else if (key == "i32")
        putLittle(out,
                  static_cast<std::uint64_t>(signedValue(v, at, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max())),
                  4);
    else if (key == "bool")
        out.push_back(boolValue(v, at) ? 1 : 0);
    else if (key == "hex") {
        if (!v.is_string()) fail(at, "must be hex text");
        auto b = hexBytes(v.get<std::string>(), at);
        out.insert(out.end(), b.begin(), b.end());
    } else
        fail(path, "unknown item type \"" + key + "\"");
}

// An answer: hex text, or a list of bytes (numbers), hex texts and typed items.
Bytes answerBytes(const json& v, const std::string& path) {
    // A lone string is read as hex text; a list is read item by item, so ["01", 2, {"u16": 4660}]
    // gives 01 02 34 12.
    if (v.is_string()) return hexBytes(v.get<std::string>(), path);
    if (!v.is_array()) fail(path, "must be hex text or a list of items");
    Bytes out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        const json& item = v[i];
        // A plain number is one byte and must not exceed 0xFF.
        if (item.is_number())
            out.push_back(u8Value(item, at));
        else if (item.is_string()) {
            auto b = hexBytes(item.get<std::string>(), at);
            out.insert(out.end(), b.begin(), b.end());
        } else if (item.is_object())
            typedItem(out, item, at);
        else
            fail(at, "must be a byte, hex text or a typed item");
    }
    return out;
}

// Keys are request signatures written as text and read through u16Value, so "0x0200" and "512"
// name the same request; only attribute-set requests are accepted.
std::map<std::uint16_t, Bytes> answersOf(const json& obj, const std::string& path) {
    std::map<std::uint16_t, Bytes> out;
    if (!obj.is_object()) fail(path, "must be an object keyed by request signature");
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& key = it.key();
        const json& value = it.value();
        if (key == "comment") continue;
        std::string at = path;
        at += '.';
        at += key;
        const auto sig = u16Value(json(key), at);
        if (!clusterOfRequest(sig)) fail(at, "not an attribute-set request");
        out[sig] = answerBytes(value, at);
    }
    return out;
}

std::vector<std::uint16_t> u16List(const json& v, const std::string& path) {
    if (!v.is_array()) fail(path, "must be a list");
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(u16Value(v[i], path + "[" + std::to_string(i) + "]"));
    return out;
}

SimFault faultOf(const json& v, const std::string& path, std::optional<std::uint16_t> fixedRequest) {
    onlyKeys(v, path, {"request", "endpoint", "status", "truncate", "silent", "skip", "times"});
    SimFault f;
    // fixedRequest, given for the network's faults, supplies the request; a "request" key there
    // must repeat it.
    if (fixedRequest) {
        f.request = *fixedRequest;
        if (v.contains("request") && u16Value(v["request"], path + ".request") != *fixedRequest)
            fail(path + ".request", "must be " + hex4(*fixedRequest) + " here");
    } else {
        if (!v.contains("request")) fail(path, "needs \"request\" (the signature, e.g. \"0x0200\")");
        f.request = u16Value(v["request"], path + ".request");
    }
    if (v.contains("endpoint")) f.endpoint = u8Value(v["endpoint"], path + ".endpoint");
    // status, truncate and silent each set the kind, and counting them makes exactly one required,
    // so {"status": 1, "silent": true} fails.
    int kinds = 0;
    if (v.contains("status")) {
        ++kinds;
        f.kind = SimFault::Kind::Status;
        f.status = u8Value(v["status"], path + ".status");
    }
    if (v.contains("truncate")) {
        ++kinds;
        f.kind = SimFault::Kind::Truncate;
        f.truncate = unsignedValue(v["truncate"], path + ".truncate", 255);
    }
    if (v.contains("silent")) {
        // "silent": false is refused rather than read as no fault.
        if (!boolValue(v["silent"], path + ".silent")) fail(path + ".silent", "only true makes sense");
        ++kinds;
        f.kind = SimFault::Kind::Silent;
    }
    if (kinds != 1) fail(path, "needs exactly one of status, truncate, silent");
    // skip and times are each bounded to 1048576.
    if (v.contains("skip")) f.skip = unsignedValue(v["skip"], path + ".skip", 1u << 20);
    if (v.contains("times")) f.times = unsignedValue(v["times"], path + ".times", 1u << 20);
    return f;
}

std::vector<SimFault> faultsOf(const json& v, const std::string& path, std::optional<std::uint16_t> fixedRequest) {
    if (!v.is_array()) fail(path, "must be a list of faults");
    std::vector<SimFault> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(faultOf(v[i], path + "[" + std::to_string(i) + "]", fixedRequest));
    return out;
}

// The limit of 60 clusters per list keeps the endpoint information answer at most 8 fixed bytes
// plus 2 times 120, which makes 248.
SimEndpoint endpointOf(const json& v, const std::string& path) {
    onlyKeys(v, path, {"id", "profileID", "deviceID", "inClusters", "outClusters", "homeAutomation", "answers"});
    SimEndpoint ep;
    if (!v.contains("id")) fail(path, "needs \"id\"");
    // An endpoint without an id is refused.
    ep.id = u8Value(v["id"], path + ".id");
    if (v.contains("profileID")) ep.profileID = u16Value(v["profileID"], path + ".profileID");
    if (v.contains("deviceID")) ep.deviceID = u16Value(v["deviceID"], path + ".deviceID");
    if (v.contains("inClusters")) ep.inClusters = u16List(v["inClusters"], path + ".inClusters");
    if (v.contains("outClusters")) ep.outClusters = u16List(v["outClusters"], path + ".outClusters");
    // Counts are single bytes in the endpoint information answer.
    if (ep.inClusters.size() > 60 || ep.outClusters.size() > 60) fail(path, "more clusters than one answer holds");
    if (v.contains("homeAutomation")) ep.homeAutomation = boolValue(v["homeAutomation"], path + ".homeAutomation");
    if (v.contains("answers")) ep.answers = answersOf(v["answers"], path + ".answers");
    return ep;
}

SimDevice deviceOf(const json& v, const std::string& path) {
    onlyKeys(v, path,
             {"address", "inactive", "listed", "state", "deviceType", "manufacturerCode", "ieee", "endpoints",
              "answers", "faults"});
    SimDevice d;
    if (!v.contains("address")) fail(path, "needs \"address\"");
    // Addresses run from 1 to 0x7FFF because listedEntries marks an inactive device with 0x8000.
    d.address = static_cast<std::uint16_t>(unsignedValue(v["address"], path + ".address", 0x7FFF));
    if (d.address == 0) fail(path + ".address", "0 stands for no device");
    if (v.contains("inactive")) d.inactive = boolValue(v["inactive"], path + ".inactive");
    if (v.contains("listed")) d.listed = boolValue(v["listed"], path + ".listed");
    if (v.contains("state")) d.state = boolValue(v["state"], path + ".state");
    if (v.contains("deviceType")) d.deviceType = u8Value(v["deviceType"], path + ".deviceType");
    if (v.contains("manufacturerCode"))
        d.manufacturerCode = u16Value(v["manufacturerCode"], path + ".manufacturerCode");
    if (v.contains("ieee"))
        d.ieee = unsignedValue(v["ieee"], path + ".ieee", std::numeric_limits<std::uint64_t>::max());
    if (v.contains("endpoints")) {
        const json& eps = v["endpoints"];
        if (!eps.is_array()) fail(path + ".endpoints", "must be a list");
        std::set<std::uint8_t> seen;
        for (std::size_t i = 0; i < eps.size(); ++i) {
            const std::string at = path + ".endpoints[" + std::to_string(i) + "]";
            d.endpoints.push_back(endpointOf(eps[i], at));
            // Endpoint ids must be unique within a device, since SimDevice::endpoint returns the
            // first match.
            if (!seen.insert(d.endpoints.back().id).second) fail(at + ".id", "endpoint listed twice");
        }
    }
    // With 240 ids, the device information answer is 14 fixed bytes plus 240, which makes 254.
    if (d.endpoints.size() > 240) fail(path + ".endpoints", "more endpoints than one answer holds");
    if (v.contains("answers")) d.answers = answersOf(v["answers"], path + ".answers");
    if (v.contains("faults")) d.faults = faultsOf(v["faults"], path + ".faults", std::nullopt);
    return d;
}

SimNetwork networkOf(const json& root) {
    onlyKeys(root, "scenario", {"network", "devices"});
    SimNetwork n;
    if (root.contains("network")) {
        const json& v = root["network"];
        const std::string path = "network";
        onlyKeys(v, path, {"ieee", "udid", "panID", "channel", "state", "count", "entries", "trailing", "faults"});
        if (v.contains("ieee"))
            n.ieee = unsignedValue(v["ieee"], path + ".ieee", std::numeric_limits<std::uint64_t>::max());
        if (v.contains("udid")) n.udid = u16Value(v["udid"], path + ".udid");
        if (v.contains("panID")) n.panID = u16Value(v["panID"], path + ".panID");
        if (v.contains("channel")) n.channel = u8Value(v["channel"], path + ".channel");
        if (v.contains("state")) n.state = u8Value(v["state"], path + ".state");
        if (v.contains("count")) n.count = u8Value(v["count"], path + ".count");
        if (v.contains("entries")) n.entries = u16List(v["entries"], path + ".entries");
        if (v.contains("trailing")) n.trailing = answerBytes(v["trailing"], path + ".trailing");
        // Network faults always concern the network information request.
        if (v.contains("faults")) n.faults = faultsOf(v["faults"], path + ".faults", mp::ncp::sig::NetworkInfo);
    }
    // Device addresses must be unique across the scenario. The size check below counts the
    // answer's 16 fixed bytes, two per listed entry and the trailing bytes, so 100 entries with 40
    // trailing bytes make 256 and fail.
    if (root.contains("devices")) {
        const json& devs = root["devices"];
        if (!devs.is_array()) fail("devices", "must be a list");
        std::set<std::uint16_t> seen;
        for (std::size_t i = 0; i < devs.size(); ++i) {
            const std::string at = "devices[" + std::to_string(i) + "]";
            n.devices.push_back(deviceOf(devs[i], at));
            if (!seen.insert(n.devices.back().address).second) fail(at + ".address", "address listed twice");
        }
    }
    // One frame carries at most 255 data bytes.
    if (16 + 2 * n.listedEntries().size() + n.trailing.size() > 255)
        fail("network", "the device list does not fit one network information answer");
    return n;
}

// ---- answering -------------------------------------------------------------

using Frame = mp::ncp::Frame;

// The fault that applies to this request, if any; every matching fault counts it.
SimFault* pickFault(std::vector<SimFault>& faults, std::uint16_t signature, std::optional<std::uint8_t> endpoint) {
    SimFault* chosen = nullptr;
    for (auto& f : faults) {
        if (f.request != signature) continue;
        if (f.endpoint && (!endpoint || *f.endpoint != *endpoint)) continue;
        // seen counts every matching request, including those skipped and those matched after a
        // fault was chosen, so each fault's counter advances independently.
        const std::size_t n = f.seen++;
        if (chosen || n < f.skip) continue;
        // For example, skip 2 with times 1 applies only to the third matching request (n = 2);
        // without times, it applies to every request from the third on.
        if (f.times && n - f.skip >= *f.times) continue;
        chosen = &f;
    }
    return chosen;
}

// Sends the answer (status byte first), or what the fault makes of it.
void respond(Chip& chip, const Frame& rq, Bytes answer, SimFault* fault, const std::string& what) {
    if (fault) {
        chip.trace().event("fault " + what + " " + fault->describe());
        switch (fault->kind) {
            case SimFault::Kind::Silent:
                return;
            case SimFault::Kind::Status:
                // A status fault replaces the whole answer with its one byte.
                answer = {fault->status};
                break;
            case SimFault::Kind::Truncate:
                // The length includes the status byte, so truncate 3 keeps the status and two data
                // bytes, and 0 sends a frame with no data.
                if (answer.size() > fault->truncate) answer.resize(fault->truncate);
                break;
        }
    }
    // chip.answer still applies the chip's own silent and delay faults.
    chip.answer(rq, std::move(answer));
}

// Callers check that Data has at least two bytes; the bytes 34 12 give 0x1234.
std::uint16_t requestAddress(const Frame& rq) { return static_cast<std::uint16_t>(rq.Data[0] | (rq.Data[1] << 8)); }

std::string deviceText(std::uint16_t address, std::optional<std::uint8_t> endpoint = std::nullopt) {
    std::string s = hex4(address);
    // For example, address 0x1234 with endpoint 3 gives "0x1234/3".
    if (endpoint) s += "/" + std::to_string(*endpoint);
    return s;
}

void answerDeviceInfo(SimNetwork& net, Chip& chip, const Frame& rq) {
    // Malformed and not-found answers go straight to chip.answer, so the device's faults never
    // apply to them.
    if (rq.Data.size() < 2) {
        chip.trace().event("malformed " + mp::ncp::signatureText(mp::ncp::sig::DeviceInfo));
        chip.answer(rq, {mp::ncp::status::MalformedCommand});
        return;
    }
    const std::uint16_t address = requestAddress(rq);
    SimDevice* d = net.device(address);
    if (!d) {
        chip.trace().event("not-found " + mp::ncp::signatureText(mp::ncp::sig::DeviceInfo) + " " + deviceText(address));
        chip.answer(rq, {mp::ncp::status::NotFound});
        return;
    }
    chip.trace().event("device-info " + deviceText(address));
    // The layout is status 0, state, device type, manufacturer code (2 bytes), IEEE address (8
    // bytes), endpoint count, then one id per endpoint.
    Bytes a = {0x00, static_cast<std::uint8_t>(d->state ? 1 : 0), d->deviceType};
    putLittle(a, d->manufacturerCode, 2);
    putLittle(a, d->ieee, 8);
    a.push_back(static_cast<std::uint8_t>(d->endpoints.size()));
    for (const auto& ep : d->endpoints) a.push_back(ep.id);
    // No endpoint is passed, so faults bound to an endpoint never apply to this request.
    respond(chip, rq, std::move(a), pickFault(d->faults, mp::ncp::sig::DeviceInfo, std::nullopt),
            mp::ncp::signatureText(mp::ncp::sig::DeviceInfo) + " " + deviceText(address));
}

void answerEndpointInfo(SimNetwork& net, Chip& chip, const Frame& rq) {
    // A request needs the two address bytes and the endpoint id.
    if (rq.Data.size() < 3) {
        chip.trace().event("malformed " + mp::ncp::signatureText(mp::ncp::sig::EndpointInfo));
        chip.answer(rq, {mp::ncp::status::MalformedCommand});
        return;
    }
    const std::uint16_t address = requestAddress(rq);
    const std::uint8_t id = rq.Data[2];
    SimDevice* d = net.device(address);
    if (!d) {
        chip.trace().event("not-found " + mp::ncp::signatureText(mp::ncp::sig::EndpointInfo) + " " +
                           deviceText(address, id));
        chip.answer(rq, {mp::ncp::status::NotFound});
        return;
    }
    const SimEndpoint* ep = d->endpoint(id);
    Bytes a;
    // Unlike an unknown device, a missing or non-home-automation endpoint is answered through
    // respond, so the device's faults may alter that answer.
    if (!ep) {
        a = {mp::ncp::status::EndpointNotFound};
    } else if (!ep->homeAutomation) {
        a = {mp::ncp::status::NotAuthorized};
    } else {
        // The layout is status 0, id, profile, device id, then each cluster list as a count byte
        // followed by two bytes per cluster.
        a = {0x00, ep->id};
        putLittle(a, ep->profileID, 2);
        putLittle(a, ep->deviceID, 2);
        a.push_back(static_cast<std::uint8_t>(ep->inClusters.size()));
        for (auto c : ep->inClusters) putLittle(a, c, 2);
        a.push_back(static_cast<std::uint8_t>(ep->outClusters.size()));
        for (auto c : ep->outClusters) putLittle(a, c, 2);
    }
    chip.trace().event("endpoint-info " + deviceText(address, id));
    respond(chip, rq, std::move(a), pickFault(d->faults, mp::ncp::sig::EndpointInfo, id),
            mp::ncp::signatureText(mp::ncp::sig::EndpointInfo) + " " + deviceText(address, id));
}

void answerAttributeSet(SimNetwork& net, Chip& chip, const Frame& rq) {
    const std::uint16_t sig = rq.signature();
    const std::string name = mp::ncp::signatureText(sig);
    if (rq.Data.size() < 3) {
        chip.trace().event("malformed " + name);
        chip.answer(rq, {mp::ncp::status::MalformedCommand});
        return;
    }
    const std::uint16_t address = requestAddress(rq);
    const std::uint8_t id = rq.Data[2];
    const std::string where = deviceText(address, id);
    SimDevice* d = net.device(address);
    if (!d) {
        chip.trace().event("not-found " + name + " " + where);
        chip.answer(rq, {mp::ncp::status::NotFound});
        return;
    }
    const SimEndpoint* ep = d->endpoint(id);
    Bytes a;
    if (!ep) {
        a = {mp::ncp::status::EndpointNotFound};
    } else if (!d->serves(*ep, *clusterOfRequest(sig))) {
        a = {mp::ncp::status::UnsupportedCluster};
    } else {
        a = {0x00};
        Bytes data = d->attributeAnswer(*ep, sig);
        a.insert(a.end(), data.begin(), data.end());
    }
    chip.trace().event("attribute-set " + name + " " + where);
    respond(chip, rq, std::move(a), pickFault(d->faults, sig, id), name + " " + where);
}

}  // namespace

std::string SimFault::describe() const {
    switch (kind) {
        case Kind::Status:
            return "status " + hexByte(status);
        case Kind::Truncate:
            return "truncate " + std::to_string(truncate);
        case Kind::Silent:
            break;
    }
    return "silent";
}

// Returns the first endpoint with the id; the scenario reader keeps ids unique.
const SimEndpoint* SimDevice::endpoint(std::uint8_t id) const {
    for (const auto& ep : endpoints)
        if (ep.id == id) return &ep;
    return nullptr;
}

bool SimDevice::serves(const SimEndpoint& ep, std::uint16_t cluster) const {
    // The Varizid cluster counts as served on any endpoint of a device with kVarizidManufacturer,
    // whatever its inClusters.
    if (cluster == mp::ncp::Varizid::kClusterId && manufacturerCode == mp::ncp::kVarizidManufacturer) return true;
    return std::find(ep.inClusters.begin(), ep.inClusters.end(), cluster) != ep.inClusters.end();
}

Bytes SimDevice::attributeAnswer(const SimEndpoint& ep, std::uint16_t signature) const {
    // The endpoint's own answer wins over the device's, and both win over the zero-filled default.
    if (auto it = ep.answers.find(signature); it != ep.answers.end()) return it->second;
    if (auto it = answers.find(signature); it != answers.end()) return it->second;
    return defaultAnswer(signature);
}

std::vector<std::uint16_t> SimNetwork::listedEntries() const {
    // An explicit entries list is used unchanged. Otherwise the list holds listed devices in
    // scenario order, with 0x8000 set on inactive ones, so 0x1234 inactive gives 0x9234.
    if (entries) return *entries;
    std::vector<std::uint16_t> out;
    for (const auto& d : devices)
        if (d.listed) out.push_back(static_cast<std::uint16_t>(d.address | (d.inactive ? 0x8000 : 0)));
    return out;
}

Bytes SimNetwork::networkInfoAnswer() const {
    const auto list = listedEntries();
    Bytes a = {0x00};
    putLittle(a, ieee, 8);
    putLittle(a, udid, 2);
    putLittle(a, panID, 2);
    a.push_back(channel);
    a.push_back(state);
    // A configured count replaces the list size and may disagree with the entries that follow.
    a.push_back(count.value_or(static_cast<std::uint8_t>(list.size())));
    for (auto e : list) putLittle(a, e, 2);
    a.insert(a.end(), trailing.begin(), trailing.end());
    return a;
}

// A linear search; the scenario reader keeps addresses unique.
SimDevice* SimNetwork::device(std::uint16_t address) {
    for (auto& d : devices)
        if (d.address == address) return &d;
    return nullptr;
}

std::optional<std::uint16_t> clusterOfRequest(std::uint16_t signature) {
    auto it = setRequests().find(signature);
    if (it == setRequests().end()) return std::nullopt;
    return it->second.cluster;
}

const std::vector<std::uint16_t>& attributeSetSignatures() {
    static const std::vector<std::uint16_t> sigs = [] {
        std::vector<std::uint16_t> out;
        // Signatures come out in ascending order because setRequests is a std::map.
        for (const auto& [sig, set] : setRequests()) out.push_back(sig);
        return out;
    }();
    return sigs;
}

Bytes defaultAnswer(std::uint16_t signature) {
    auto it = setRequests().find(signature);
    if (it == setRequests().end()) return {};
    // An unknown signature gets an empty answer.
    return Bytes(it->second.length, 0x00);
}

Result<SimNetwork> parseNetwork(std::string_view text) {
    try {
        // The parser accepts comments in the JSON, and its syntax errors arrive as
        // json::exception.
        const json root = json::parse(text.begin(), text.end(), nullptr, true, /*ignore_comments=*/true);
        return {networkOf(root), {}};
    } catch (const ScenarioError& e) {
        return {{}, error(e.text)};
    } catch (const json::exception& e) {
        return {{}, error(std::string("bad JSON: ") + e.what())};
    }
}

Result<SimNetwork> loadNetwork(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{}, error(path + ": cannot be read")};
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parseNetwork(text.str());
    // The file path is put in front of the parser's own dotted path.
    if (parsed.err) return {{}, error(path + ": " + parsed.err.text())};
    return parsed;
}

void installNetwork(Chip& chip, const std::shared_ptr<SimNetwork>& network) {
    // Each handler holds the shared_ptr, so the network and its fault counters stay alive while
    // any handler exists and persist across requests.
    chip.on(mp::ncp::sig::NetworkInfo, [network](Chip& c, const Frame& rq) {
        c.trace().event("network-info");
        respond(c, rq, network->networkInfoAnswer(),
                pickFault(network->faults, mp::ncp::sig::NetworkInfo, std::nullopt),
                mp::ncp::signatureText(mp::ncp::sig::NetworkInfo));
    });
    chip.on(mp::ncp::sig::DeviceInfo, [network](Chip& c, const Frame& rq) { answerDeviceInfo(*network, c, rq); });
    chip.on(mp::ncp::sig::EndpointInfo, [network](Chip& c, const Frame& rq) { answerEndpointInfo(*network, c, rq); });
    // Registers one handler per attribute-set signature, replacing any earlier handler for it.
    for (auto sig : attributeSetSignatures())
        chip.on(sig, [network](Chip& c, const Frame& rq) { answerAttributeSet(*network, c, rq); });
}

}  // namespace mp::chip
