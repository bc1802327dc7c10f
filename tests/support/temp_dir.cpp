#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace mp::test {
namespace {

constexpr const char* kRootVariable = "MP_TEST_TMP";

// Made by the first process that needs it and removed by that process at its
// normal exit; processes that inherit it through the environment only use it.
struct Root {
    std::string path;
    pid_t owner = -1;

    Root() {
        // An inherited root is used only while it is there: a stale value
        // (its owner has ended) would send every helper directory astray.
        if (const char* inherited = std::getenv(kRootVariable); inherited && *inherited) {
            struct stat st {};
            if (::stat(inherited, &st) == 0 && S_ISDIR(st.st_mode)) {
                path = inherited;
                return;
            }
        }
        // mkdtemp fills in the template where it lies: the string's own
        // buffer, so the name is never copied out of a local array.
        std::string made = "/tmp/mp-test-XXXXXX";
        if (!::mkdtemp(made.data())) return;
        path = std::move(made);
        owner = ::getpid();
        ::setenv(kRootVariable, path.c_str(), 1);
    }
    ~Root() {
        if (owner != ::getpid()) return;  // a forked child never removes its parent's root
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
};

}  // namespace

const std::string& tempRoot() {
    static Root root;
    return root.path;
}

namespace {
// Made when the test program starts, so that it exists (and is in the
// environment) before any death test forks or re-executes a child.
[[maybe_unused]] const std::string& gEagerRoot = tempRoot();
}  // namespace

std::string makeTempDir(const std::string& prefix) {
    const std::string& root = tempRoot();
    std::string tmpl = (root.empty() ? std::string("/tmp") : root) + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        // Never a path built on an empty name: the helpers write into the
        // directory and remove it whole, and the suite runs as root.
        std::fprintf(stderr, "cannot make a temporary directory %s: %s\n", tmpl.c_str(), std::strerror(errno));
        std::abort();
    }
    return tmpl;
}

}  // namespace mp::test
