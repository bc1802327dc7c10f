/*
 * Converts between an Address and a slash-separated topic made of key:value levels. Serialize
 * writes pt, mt, rt, rn and ad levels, plus sv and a second ad for a "dev" resource, behind an
 * optional global prefix. NewAddressFromString reads the levels back by key, so level order
 * matters only in telling the two "ad" levels apart. DetachGlobalPrefixFromTopic splits a topic at
 * its first level that contains "pt:".
 */
#include "zavo/address.h"

namespace mp::zavo {
namespace {

// There is always at least one part: "" gives {""}, and "a//b" gives {"a", "", "b"}.
std::vector<std::string> splitAt(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> splitLevels(std::string_view topic) { return splitAt(topic, '/'); }

std::string prepComp(std::string_view key, std::string_view value) {
    // A wildcard is left bare so it can match any value at that level: prepComp("rn", "+") is "+".
    if (value == "+" || value == "#") return std::string(value);
    std::string out(key);
    out += ':';
    out += value;
    return out;
}

std::string Address::Serialize() {
    // An empty PayloadType is filled with "j1", which changes the Address that Serialize is called
    // on.
    if (PayloadType.empty()) PayloadType = "j1";

    std::string typed;
    // For any other resource type, typed stays empty, so the result is "" or the prefix followed
    // by a slash.
    if (ResourceType == "app" || ResourceType == "ad" || ResourceType == "cloud" || ResourceType == "dev") {
        typed = prepComp("pt", PayloadType) + "/" + prepComp("mt", MsgType) + "/" + prepComp("rt", ResourceType) + "/" +
                prepComp("rn", ResourceName) + "/" + prepComp("ad", ResourceAddress);
        if (ResourceType == "dev") typed += "/" + prepComp("sv", ServiceName) + "/" + prepComp("ad", ServiceAddress);
    }
    if (GlobalPrefix.empty()) return typed;
    return GlobalPrefix + "/" + typed;
}

Result<Address> NewAddressFromString(std::string_view topic) {
    Address addr;
    const auto parts = splitLevels(topic);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto pieces = splitAt(parts[i], ':');
        // Only a first level with no colon is taken as the prefix: "pt:j1/..." has no prefix, and
        // a first level such as "a:b:c" fails below.
        if (pieces.size() == 1 && i == 0) {
            addr.GlobalPrefix = pieces[0];
            continue;
        }
        // A later level without exactly one colon rejects the whole topic, including a bare "+"
        // wildcard that Serialize writes.
        if (pieces.size() != 2) return {Address{}, error(kIncorrectAddressText)};
        const std::string& key = pieces[0];
        const std::string& value = pieces[1];
        if (key == "pt") {
            addr.PayloadType = value;
        } else if (key == "mt") {
            addr.MsgType = value;
        } else if (key == "rt") {
            addr.ResourceType = value;
        } else if (key == "rn") {
            addr.ResourceName = value;
        } else if (key == "sv") {
            addr.ServiceName = value;
        } else if (key == "ad") {
            // The second "ad" is the service's: it follows a non-empty "sv".
            if (!addr.ServiceName.empty())
                addr.ServiceAddress = value;
            else
                addr.ResourceAddress = value;
        }
        // Any other key is ignored.
    }
    return {std::move(addr), Err{}};
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
    const auto levels = splitLevels(topic);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // "pt:" is searched for anywhere in a level, not only at its start: "gp/pt:j1/mt:cmd"
        // gives {"gp", "pt:j1/mt:cmd"}.
        if (levels[i].find("pt:") != std::string::npos) return {join(levels, 0, i), join(levels, i, levels.size())};
    }
    // With no such level, both parts are empty; the topic is not returned as the prefix.
    return {"", ""};
}

}  // namespace mp::zavo
