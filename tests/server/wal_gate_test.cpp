// The gate that holds reads back while the WAL is reset, driven directly:
// what a held read waits for, and who resets.

#include "server/wal_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qv::server {
namespace {

using Clock = std::chrono::steady_clock;

// A gate of its own (file identities no real file has), closed by a commit
// past the reset mark while one read is under way.
struct ClosedGate {
    std::shared_ptr<WalGate> gate = WalGate::of(static_cast<dev_t>(-1), static_cast<ino_t>(Clock::now().time_since_epoch().count()));
    std::atomic<int> restarts{0};
    WalGate::Restart restart = [this](Clock::time_point) {
        ++restarts;
        return true;
    };
    WalGate::Pass underWay = gate->admit(nullptr);

    ClosedGate() {
        // Reads are under way and the WAL is below the press mark: the
        // writer goes on, the gate closes behind it.
        EXPECT_FALSE(gate->afterCommit(WalGate::kResetFrames, restart));
        EXPECT_EQ(restarts, 0);
    }
    // A read arriving now, let through on another thread.
    std::future<Clock::time_point> heldRead() {
        return std::async(std::launch::async, [g = gate] {
            WalGate::Pass pass = g->admit(nullptr);
            return Clock::now();
        });
    }
};

TEST(WalGate, AHeldReadWaitsForTheReadsUnderWayAndTheNextCommitResets) {
    ClosedGate closed;
    auto held = closed.heldRead();
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a read went through the closed gate while another was under way";
    closed.underWay.release();
    // The next commit finds nothing in its way, resets, and opens the gate.
    const bool reset = closed.gate->afterCommit(WalGate::kResetFrames + 10, closed.restart);
    ASSERT_EQ(held.wait_for(WalGate::kHoldLimit * 2), std::future_status::ready);
    // On a loaded machine the held read may have gone on before the commit
    // came, and been in its way: then the commit after it resets.
    if (!reset) EXPECT_TRUE(closed.gate->afterCommit(WalGate::kResetFrames + 20, closed.restart));
    EXPECT_EQ(closed.restarts, 1);
}

TEST(WalGate, WhenNoCommitComesAHeldReadGoesOnSoonAfterTheReadsUnderWayFinish) {
    ClosedGate closed;
    auto held = closed.heldRead();
    const auto released = Clock::now();
    closed.underWay.release();
    // The writes have paused: the read is not kept for the whole hold.
    ASSERT_EQ(held.wait_for(WalGate::kHoldLimit * 2), std::future_status::ready);
    EXPECT_LT(held.get() - released, WalGate::kHoldLimit / 2);
    EXPECT_EQ(closed.restarts, 0);
    // The reset is left to the next commit.
    EXPECT_TRUE(closed.gate->afterCommit(WalGate::kResetFrames + 10, closed.restart));
    EXPECT_EQ(closed.restarts, 1);
}

TEST(WalGate, AReadIsNotHeldBehindAReadUnderWayThatHasAlreadyRunPastTheHold) {
    const auto gate = WalGate::of(static_cast<dev_t>(-2), static_cast<ino_t>(Clock::now().time_since_epoch().count()));
    std::atomic<int> restarts{0};
    const WalGate::Restart restart = [&](Clock::time_point) {
        ++restarts;
        return true;
    };
    WalGate::Pass longRead = gate->admit(nullptr);
    // The span that makes it a long read, not a wait for something.
    std::this_thread::sleep_for(WalGate::kHoldLimit);
    // The WAL reaches the reset mark: the reset would fail, so no read is held for it.
    EXPECT_FALSE(gate->afterCommit(WalGate::kResetFrames, restart));
    auto held = std::async(std::launch::async, [&] { WalGate::Pass pass = gate->admit(nullptr); });
    EXPECT_EQ(held.wait_for(WalGate::kHoldLimit / 2), std::future_status::ready)
        << "a read was held behind one known to be long";
    EXPECT_FALSE(gate->afterCommit(WalGate::kResetFrames + 10, restart)) << "reset while the long read is in its way";
    // Once the long read has ended, the next commit resets.
    longRead.release();
    EXPECT_TRUE(gate->afterCommit(WalGate::kResetFrames + 20, restart));
    EXPECT_EQ(restarts, 1);
}

} // namespace
} // namespace qv::server
