// A walk over the members of a JSON object or the elements of a JSON array
// as they stand in the text, without decoding their values.
//
// The envelope reader uses it to find the few members it reads and to parse
// each of them on its own: a member nobody reads (say "tags" or "ver") only
// has to be found and stepped over, so bytes in it that a JSON reader would
// refuse (a Latin-1 byte in a string, a number too large for a double) do not
// make the whole message unreadable. A value is stepped over by its quotes
// and brackets: strings may hold any bytes, brackets must pair up. Nothing is
// decoded and nothing recurses, so any nesting costs one byte of bookkeeping
// per level and no stack.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mp::zavo {

// One member of an object or one element of an array.
struct JsonItem {
    std::string_view name;  // a member's name as written between its quotes (escapes not decoded); empty for an element
    std::string_view value;  // the value's text, without surrounding white space
    std::size_t depth = 1;   // levels of arrays and objects in the value; a scalar is 1
};
using JsonItemFunc = std::function<void(const JsonItem&)>;

// Walks the object that begins `text` (after white space) and calls `each`
// for every member in document order. Bytes after the object's closing brace
// are ignored. An error ("parse error at byte N: ...", N counted from 1) when
// the text does not begin with an object or the object is not well formed;
// the members before the fault have been passed to `each` by then.
Err walkObject(std::string_view text, const JsonItemFunc& each);

// The same for the elements of the array that begins `text`.
Err walkArray(std::string_view text, const JsonItemFunc& each);

// A member's name with its escapes decoded; none when the name is not a
// valid JSON string (a control byte, invalid UTF-8, a bad escape).
std::optional<std::string> decodeName(std::string_view written);

}  // namespace mp::zavo
