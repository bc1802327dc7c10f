// Stop requests on the loop: what a stop does without a hold, during a hold,
// after a hold that was never ended and after ignoreFromNow(). Each case
// runs in a child process (a death test), since most of them end it. The
// signals are given by the test through the loop's descriptors (a pipe in
// place of the signal descriptor) on a virtual clock, so every case takes
// the same road on every run; one case goes through the kernel's own signal
// descriptor.
#include "common/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/log.h"
#include "common/process_end.h"
#include "loop/loop.h"
#include "support/forwarding_descriptors.h"

namespace mp::termination {
namespace {

using namespace std::chrono_literals;

sigset_t allStops() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    return set;
}

// The child's world: a loop on a virtual clock whose stop signals the test
// gives, the watch running on it, the log on standard error at debug, and
// a last hook that says it ran (and with what).
struct Child {
    loop::VirtualClock clock;
    loop::SystemDescriptors system{clock};
    test::TestSignals fds{system};
    loop::Loop loop{clock, fds};

    Child() {
        log::setSink(nullptr);
        log::setLevel(log::Level::Debug);
        process_end::addHook([](const process_end::Ending& e) {
            std::fprintf(stderr, "last hook: %d %.*s\n", e.status, static_cast<int>(e.why.size()), e.why.data());
        });
        loop.detach(watch(loop, allStops()));
    }
    // Gives the signal and lets the loop take it.
    void stop(int sig) {
        fds.deliver(sig);
        loop.runFor(1s);
    }
};

// Held during the firmware update: SIGTERM, then SIGINT; the warning names
// SIGTERM, the second request is only noted, and the hold's end honours the
// first. (This case used to go through a thread of its own that waited for
// the signals and hung in 2 of about 70 runs; it now takes one road.)
TEST(Termination, TheFirstOfTwoHeldStopsIsTheOneAnnouncedAndHonoured) {
    EXPECT_EXIT(
        {
            Child c;
            Hold hold("firmware update");
            c.stop(SIGTERM);
            c.stop(SIGINT);
            std::fputs("update done\n", stderr);
            hold.end();
            std::_Exit(90);  // not reached: the hold's end honours the request
        },
        testing::KilledBySignal(SIGTERM),
        "Stop requested, held until the firmware update has ended[^\n]*signal[^=\n]*=SIGTERM[^\n]*\n"
        "[^\n]*Stop requested again, the first request is the one honoured[^\n]*honoured[^=\n]*=SIGTERM"
        "[^\n]*signal[^=\n]*=SIGINT[^\n]*\n"
        "update done\n"
        "[^\n]*Honouring the stop request held during the firmware update[^\n]*signal[^=\n]*=SIGTERM[^\n]*\n"
        "last hook: 143 SIGTERM\n$");
}

struct Case {
    const char* name;
    std::function<void(Child&)> run;  // ends the child, or returns (the child then exits 0)
    int killedBy;                     // the signal the child must end by; 0: it exits with `status`
    int status;
    const char* output;  // what its standard error must match
};

TEST(Termination, WhatAStopDoes) {
    const Case cases[] = {
        {"no hold: the process ends by the signal, after its last hooks",
         [](Child& c) {
             c.stop(SIGHUP);
             std::fputs("still running\n", stderr);
         },
         SIGHUP, 0, "^last hook: 129 SIGHUP\n$"},
        {"a hold ended before the stop holds nothing",
         [](Child& c) {
             Hold hold("firmware update");
             hold.end();
             c.stop(SIGINT);
         },
         SIGINT, 0, "^last hook: 130 SIGINT\n$"},
        {"two holds: the request waits for the end of the last one",
         [](Child& c) {
             Hold first("firmware update");
             Hold second("firmware update");
             c.stop(SIGTERM);
             first.end();
             std::fputs("first ended\n", stderr);
             second.end();
         },
         SIGTERM, 0, "Stop requested, held[^\n]*\nfirst ended\n[^\n]*Honouring[^\n]*\nlast hook"},
        {"a hold that goes without end() stays: the stop never comes through, the failure ends the process",
         [](Child& c) {
             { Hold failed("firmware update"); }
             c.stop(SIGTERM);
             Hold later("firmware update");
             later.end();
             c.stop(SIGINT);
             std::fputs("the failure's own end\n", stderr);
             std::_Exit(1);
         },
         0, 1,
         "^[^\n]*Stop requested, held[^\n]*=SIGTERM[^\n]*\n[^\n]*Stop requested again[^\n]*\nthe failure's own end\n$"},
        {"after ignoreFromNow() requests are dropped, held ones too",
         [](Child& c) {
             Hold hold("firmware update");
             c.stop(SIGTERM);
             ignoreFromNow();
             hold.end();
             c.stop(SIGINT);
             c.stop(SIGQUIT);
             std::fputs("exit 0\n", stderr);
         },
         0, 0, "Stop requested, held[^\n]*\nexit 0\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = [&c] {
            Child world;
            c.run(world);
            std::_Exit(0);
        };
        if (c.killedBy != 0) {
            EXPECT_EXIT(child(), testing::KilledBySignal(c.killedBy), c.output);
        } else {
            EXPECT_EXIT(child(), testing::ExitedWithCode(c.status), c.output);
        }
    }
}

// The kernel's own road: the stop signals blocked, one sent to the process,
// taken from the signal descriptor by the watch. A signal the process was
// started with ignored (nohup's SIGHUP) is left out and stays ignored.
TEST(Termination, RealSignalsAreTakenFromTheSignalDescriptor) {
    EXPECT_EXIT(
        {
            log::setSink(nullptr);
            ::signal(SIGHUP, SIG_IGN);
            const sigset_t stops = blockStopSignals();
            if (sigismember(&stops, SIGHUP) || !sigismember(&stops, SIGTERM)) std::_Exit(91);
            loop::VirtualClock clock;
            loop::SystemDescriptors fds(clock);
            loop::Loop loop(clock, fds);
            loop.detach(watch(loop, stops));
            ::kill(::getpid(), SIGHUP);
            loop.runFor(1s);
            std::fputs("SIGHUP ignored\n", stderr);
            ::kill(::getpid(), SIGTERM);  // blocked: it waits in the signal descriptor
            std::fputs("SIGTERM pending\n", stderr);
            loop.runFor(1s);
            std::_Exit(90);
        },
        testing::KilledBySignal(SIGTERM), "^SIGHUP ignored\nSIGTERM pending\n$");
}

}  // namespace
}  // namespace mp::termination
