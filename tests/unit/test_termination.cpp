// Stop requests held during a firmware update: the request that is announced
// is the one the process ends by, however many come meanwhile.
#include "common/termination.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace mp::termination {
namespace {

// In the death test's child: holds, takes SIGTERM and then SIGINT, each
// once the watcher has logged the one before, and ends the hold.
void twoStopsDuringAHold() {
    install();
    log::setLevel(log::Level::Debug);
    std::mutex mutex;
    std::condition_variable changed;
    std::string seen;  // guarded by mutex
    log::setSink([&](std::string_view line) {
        (void)!::write(2, line.data(), line.size());
        std::lock_guard lock(mutex);
        seen.append(line);
        changed.notify_all();
    });
    auto await = [&](const std::string& text) {
        std::unique_lock lock(mutex);
        // A bound for a watcher that never logs it: the child then exits 91
        // instead of hanging, and the test fails on the status.
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.find(text) != std::string::npos; }))
            ::_exit(91);
    };
    Hold hold("firmware update");
    ::kill(::getpid(), SIGTERM);
    await("Stop requested, held");
    ::kill(::getpid(), SIGINT);
    await("Stop requested again");
    hold.end();
    ::_exit(90);  // not reached: the hold's end honours the request
}

TEST(Termination, TheFirstOfTwoHeldStopsIsTheOneAnnouncedAndHonoured) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(twoStopsDuringAHold(), testing::KilledBySignal(SIGTERM),
                "Stop requested, held until the firmware update has ended[^\n]*signal[^=\n]*=SIGTERM"
                "(.|\n)*Stop requested again, the first request is the one honoured[^\n]*honoured[^=\n]*=SIGTERM"
                "[^\n]*signal[^=\n]*=SIGINT"
                "(.|\n)*Honouring the stop request held during the firmware update[^\n]*signal[^=\n]*=SIGTERM");
}

}  // namespace
}  // namespace mp::termination
