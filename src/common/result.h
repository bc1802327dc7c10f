// Errors are values: an Err carries a text, or nothing when all went well.
// An error may carry the empty text (a chip status code missing from the
// status table still is an error), so "has an error" is kept apart from the text.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mp {

class [[nodiscard]] Err {
public:
    Err() = default;  // no error
    static Err of(std::string text) {
        Err e;
        e.text_ = std::move(text);
        return e;
    }

    explicit operator bool() const { return text_.has_value(); }  // true: an error
    bool ok() const { return !text_.has_value(); }
    const std::string& text() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    bool operator==(const Err&) const = default;

private:
    std::optional<std::string> text_;
};

inline Err error(std::string text) { return Err::of(std::move(text)); }

// A value together with an error, as several operations return both
// (a decoded frame comes back with its checksum error, for instance).
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Err err;

    bool ok() const { return err.ok(); }
};

}  // namespace mp
