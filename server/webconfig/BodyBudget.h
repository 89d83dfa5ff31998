#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// The bytes of request bodies the site holds in memory at once, across all
// connections and per peer address. A body is admitted, by the size its head
// announces, only while both stay within their limits, so that many uploads
// sent at once (or sent very slowly) cannot make the web child grow without
// bound.
class BodyBudget {
public:
    BodyBudget(uint64_t totalLimit, uint64_t perAddressLimit);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes bytes for a body from peer: the returned hold gives them back
    // when it goes (it may outlive the budget's users, not the budget). Null
    // when either limit would be passed.
    std::shared_ptr<void> Take(uint32_t peer, uint64_t bytes);

    // The bytes taken now, in all, and by one peer.
    uint64_t Held() const;
    uint64_t HeldBy(uint32_t peer) const;

private:
    void Give(uint32_t peer, uint64_t bytes);

    const uint64_t totalLimit_;
    const uint64_t perAddressLimit_;
    mutable std::mutex lock_;
    uint64_t held_ = 0;
    std::map<uint32_t, uint64_t> byPeer_;
};
