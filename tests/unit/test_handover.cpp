// The capacity-0 hand-over point: a value counts as handed over only when a
// receiver took it, also after earlier offers were withdrawn.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/handover.h"

namespace mp {
namespace {

using namespace std::chrono_literals;

TEST(HandOver, NobodyTakesThenTheOfferIsWithdrawn) {
    HandOver<int> point;
    EXPECT_FALSE(point.sendFor(1, 20ms));
    EXPECT_FALSE(point.tryReceive().has_value()) << "a withdrawn value must not linger";
}

TEST(HandOver, TakenValueIsReportedAfterWithdrawnOffers) {
    HandOver<int> point;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(point.sendFor(i, 5ms));
    auto receiver = std::async(std::launch::async, [&] { return point.receive(); });
    EXPECT_TRUE(point.sendFor(42, 2s)) << "the receiver took the value";
    EXPECT_EQ(receiver.get(), 42);
}

TEST(HandOver, SenderWaitsUntilTaken) {
    HandOver<int> point;
    auto sender = std::async(std::launch::async, [&] { return point.sendFor(7, 5s); });
    EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
    auto got = point.receiveFor(2s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
    EXPECT_TRUE(sender.get());
}

}  // namespace
}  // namespace mp
