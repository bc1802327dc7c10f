/*
 * Steps through one JSON object or array without decoding it, handing each member's raw name and
 * each value's raw text to a callback. Walker keeps one byte position into the borrowed text. walk
 * reads the opening bracket, then for each item reads an optional quoted name and colon, steps
 * over the value, calls the callback, and expects a comma or the closing bracket. Values are
 * stepped over with a vector of expected closers rather than recursion. decodeName calls the JSON
 * parser only when a name holds an escape or an unusual byte.
 */
#include "zavo/json_walk.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace mp::zavo {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Ends a scalar (a number, true, false, null, or anything else a reader
// would refuse) that is stepped over.
bool endsScalar(char c) {
    // Stopping at quotes and brackets too keeps a scalar from swallowing the start of whatever
    // follows it.
    return isSpace(c) || c == ',' || c == ':' || c == '}' || c == ']' || c == '{' || c == '[' || c == '"';
}

class Walker {
public:
    explicit Walker(std::string_view text) : text_(text) {}

    Err walk(char open, const JsonItemFunc& each) {
        const char close = open == '{' ? '}' : ']';
        skipSpace();
        if (!at(open)) return fault(open == '{' ? "not a JSON object" : "not a JSON array");
        ++pos_;
        skipSpace();
        // An empty container returns without calling the callback; a trailing comma, as in [1,],
        // fails later in skipScalar.
        if (at(close)) return {};
        for (;;) {
            JsonItem item;
            skipSpace();
            if (open == '{') {
                if (!at('"')) return fault("expected a member name");
                const std::size_t start = pos_ + 1;
                if (Err err = skipString()) return err;
                // pos_ is just past the closing quote. In {"ab":1}, start is 2 and pos_ ends at 5,
                // so the length 5-1-2 gives ab.
                item.name = text_.substr(start, pos_ - 1 - start);
                skipSpace();
                if (!at(':')) return fault("expected ':' after a member name");
                ++pos_;
                skipSpace();
            }
            const std::size_t start = pos_;
            if (Err err = skipValue(item.depth)) return err;
            item.value = text_.substr(start, pos_ - start);
            each(item);
            skipSpace();
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (at(close)) return {};
            return fault(open == '{' ? "expected ',' or '}' after a member" : "expected ',' or ']' after an element");
        }
    }

private:
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    void skipSpace() {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }
    // pos_ counts from 0; adding 1 numbers the bytes from 1.
    Err fault(const char* what) const { return error("parse error at byte " + std::to_string(pos_ + 1) + ": " + what); }

    // From the opening quote to just after the closing one; any byte but an
    // unescaped quote may come between.
    Err skipString() {
        // A backslash skips the byte after it, so an escaped quote does not end the string. A
        // backslash as the last byte moves pos_ past the end, and the >= check catches that.
        for (++pos_; pos_ < text_.size(); ++pos_) {
            if (text_[pos_] == '\\')
                ++pos_;
            else if (text_[pos_] == '"')
                break;
        }
        if (pos_ >= text_.size()) return fault("unterminated string");
        ++pos_;
        return {};
    }

    Err skipScalar() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !endsScalar(text_[pos_])) ++pos_;
        // Zero length means a separator or bracket stands where a value belongs, as at the ] of
        // [1,].
        if (pos_ == start) return fault("expected a value");
        return {};
    }

    // One value, its depth counted as levels of arrays and objects (a scalar
    // is 1). Brackets must pair up; what stands between them is not checked.
    Err skipValue(std::size_t& depth) {
        depth = 1;
        if (pos_ >= text_.size()) return fault("expected a value");
        if (at('"')) return skipString();
        if (!at('{') && !at('[')) return skipScalar();
        std::vector<char> closers;  // one byte per open level
        do {
            const char c = text_[pos_];
            if (c == '{' || c == '[') {
                closers.push_back(c == '{' ? '}' : ']');
                // [[]] gives depth 2. [1,[2]] gives 3, because a scalar counts one level beyond
                // the brackets around it.
                depth = std::max(depth, closers.size());
                ++pos_;
            } else if (c == '}' || c == ']') {
                // The loop runs only while a level is open, and it starts on an opener, so closers
                // is never empty here.
                if (closers.back() != c) return fault("brackets do not pair up");
                closers.pop_back();
                ++pos_;
            } else if (isSpace(c) || c == ',' || c == ':') {
                ++pos_;
            } else {
                if (Err err = c == '"' ? skipString() : skipScalar()) return err;
                depth = std::max(depth, closers.size() + 1);
            }
            // Text that ends with a level still open fails here instead of reading past the end.
            if (!closers.empty() && pos_ >= text_.size()) return fault("unterminated array or object");
        } while (!closers.empty());
        return {};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Err walkObject(std::string_view text, const JsonItemFunc& each) { return Walker(text).walk('{', each); }

Err walkArray(std::string_view text, const JsonItemFunc& each) { return Walker(text).walk('[', each); }

std::optional<std::string> decodeName(std::string_view written) {
    if (std::none_of(written.begin(), written.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return c == '\\' || c == '"' || u < 0x20 || u >= 0x80;
        }))
        return std::string(written);  // plain ASCII: nothing to decode or check
    std::string quoted;
    quoted.reserve(written.size() + 2);
    quoted += '"';
    quoted += written;
    quoted += '"';
    // With exceptions off, bad input yields a value that is not a string, which becomes nullopt.
    auto name = nlohmann::json::parse(quoted, nullptr, false);
    if (!name.is_string()) return std::nullopt;
    return name.get<std::string>();
}

}  // namespace mp::zavo
