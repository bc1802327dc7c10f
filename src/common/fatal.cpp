/*
 * Builds the ending error for a fatal failure and keeps its line for the program to write.
 */
#include "common/fatal.h"

namespace mp {

void FatalLine::write() const {
    if (context) context->fatal(message, fields);
    log::fatal(message, fields);
}

Err fatal(const log::Context& context, std::string message, log::Fields fields) {
    std::string text = message;
    // Without an "error" field the text is the bare message.
    for (const auto& f : fields)
        if (f.key == "error") text += ": " + f.value;
    auto line = std::make_shared<const FatalLine>(FatalLine{&context, std::move(message), std::move(fields)});
    return Err::ending(std::move(text), std::move(line));
}

}  // namespace mp
