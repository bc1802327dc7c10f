// Errors are values: an Err carries a text, or nothing when all went well.
// An error may carry the empty text (a chip status code missing from the
// status table still is an error), so "has an error" is kept apart from the text.
// An error that stands for a chip status also carries the status code, so
// callers decide by the code while the text stays the status's name.
//
// An error may also end the process: it then carries the fatal line the
// program writes for it (common/fatal.h), made where the failure happened.
// Library code never ends the process itself; it returns such an error
// unchanged up to the program, which writes the line and exits with status 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mp {

struct FatalLine;

class [[nodiscard]] Err {
public:
    Err() = default;  // no error
    static Err of(std::string text) {
        Err e;
        e.text_ = std::move(text);
        return e;
    }
    static Err withCode(std::uint8_t code, std::string text) {
        Err e = of(std::move(text));
        e.code_ = code;
        return e;
    }

    explicit operator bool() const { return text_.has_value(); }  // true: an error
    bool ok() const { return !text_.has_value(); }
    const std::string& text() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    // The status code the error stands for, if it stands for one.
    std::optional<std::uint8_t> code() const { return code_; }
    bool is(std::uint8_t code) const { return code_ == code; }
    // Errors are equal when they say the same (the code only names it).
    bool operator==(const Err& other) const { return text_ == other.text_; }

    // The fatal line of an error that ends the process; null for any other.
    const FatalLine* fatalLine() const { return fatal_.get(); }
    bool isFatal() const { return fatal_ != nullptr; }
    static Err ending(std::string text, std::shared_ptr<const FatalLine> line) {
        Err e = of(std::move(text));
        e.fatal_ = std::move(line);
        return e;
    }

private:
    std::optional<std::string> text_;
    std::optional<std::uint8_t> code_;
    std::shared_ptr<const FatalLine> fatal_;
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
