// A failure that ends the process, carried as an error (common/result.h) up
// to the program, which alone ends the process: the fatal line is made where
// the failure happened (its component, message and fields, exactly as that
// part would log it) and written by the program, then the process exits
// with status 1 (app/exit.h). A caller that meets such an error passes it on
// unchanged; it never wraps it into a text of its own.
#pragma once

#include <memory>
#include <string>

#include "common/log.h"
#include "common/result.h"

namespace mp {

struct FatalLine {
    const log::Context* context = nullptr;  // null: the process logger itself, without a component field
    std::string message;
    log::Fields fields;

    // Writes the line at fatal level through its context.
    [[noreturn]] void write() const;
};

// An error that ends the process with this line. Its text is the message,
// then ": " and the "error" field's value when it has one.
Err fatal(const log::Context& context, std::string message, log::Fields fields = {});

}  // namespace mp
