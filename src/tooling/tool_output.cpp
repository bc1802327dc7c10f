/*
 * Sets up the standard descriptors and SIGPIPE handling, writes a result to standard output and
 * formats JSON results. prepareStandardDescriptors runs before any write, so that writeResult
 * meets a closed reader as an error instead of a signal.
 */
#include "tooling/tool_output.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/standard_fds.h"

namespace mp::tooling {

Err prepareStandardDescriptors() {
    if (auto err = openStandardDescriptors()) return err;
    std::signal(SIGPIPE, SIG_IGN);
    return {};
}

Err writeResult(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried, and a short write resumes at done.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error(std::strerror(errno));
        if (n == 0) return error("write to standard output failed");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string jsonText(const nlohmann::ordered_json& doc) {
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace mp::tooling
