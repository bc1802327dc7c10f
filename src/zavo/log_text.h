// Texts the messaging code puts into log lines: what a caught exception
// says. Received text goes through printable (common/printable.h);
// durations through mqtt/log_text.h.
#pragma once

#include <exception>
#include <string>

namespace mp::zavo {

std::string describe(const std::exception_ptr& ep);

}  // namespace mp::zavo
