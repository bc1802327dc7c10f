// A blocking call run on a thread of its own while the loop goes on, for
// code not yet written as tasks: the loop waits for the call's end on an
// event descriptor. Meant to go once every caller is a task.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "loop/loop.h"

namespace mp::loop {

template <class F>
auto offThread(Loop& loop, F fn) -> Task<decltype(fn())> {
    using R = decltype(fn());
    const int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::optional<R> out;
    std::thread worker([&] {
        out.emplace(fn());
        const std::uint64_t one = 1;
        (void)!::write(done, &one, sizeof one);
    });
    for (;;) {
        const short ev = co_await loop.ready(done, POLLIN);
        if (ev) break;
    }
    worker.join();
    ::close(done);
    co_return std::move(*out);
}

}  // namespace mp::loop
