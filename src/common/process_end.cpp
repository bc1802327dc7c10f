#include "common/process_end.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace mp::process_end {
namespace {

struct State {
    std::mutex hooksMutex;  // guards hooks
    std::vector<Hook> hooks;
    std::mutex ending;  // taken by the thread that ends the process, never given back
};

State& state() {
    static State* s = new State();  // used until the process ends
    return *s;
}

}  // namespace

void addHook(Hook hook) {
    State& s = state();
    std::lock_guard lock(s.hooksMutex);
    s.hooks.push_back(std::move(hook));
}

void runHooks(const Ending& ending) {
    State& s = state();
    s.ending.lock();  // a second thread that ends the process waits here until it has ended
    std::vector<Hook> hooks;
    {
        std::lock_guard lock(s.hooksMutex);
        hooks = s.hooks;
    }
    for (const auto& hook : hooks) hook(ending);
}

void exitNow(int status, std::string_view why) {
    std::fflush(stdout);
    std::fflush(stderr);
    runHooks({status, why});
    ::_exit(status);
}

}  // namespace mp::process_end
