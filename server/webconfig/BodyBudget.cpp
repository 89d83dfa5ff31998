/*
 * Counts bytes under one mutex, in total and per peer: Take adds to both counts, and the deleter
 * of the hold it returns calls Give to subtract the same amount.
 */
#include "server/webconfig/BodyBudget.h"

BodyBudget::BodyBudget(uint64_t totalLimit, uint64_t perAddressLimit)
    : totalLimit_(totalLimit), perAddressLimit_(perAddressLimit)
{
}

std::shared_ptr<void> BodyBudget::Take(uint32_t peer, uint64_t bytes)
{
    {
        std::lock_guard guard(lock_);
        const uint64_t byPeer = byPeer_.count(peer) ? byPeer_[peer] : 0;
        // Written as subtractions so that a huge bytes cannot wrap a sum: with a limit of 100 and
        // 70 held, 40 is refused because 40 > 30. Neither difference wraps, as no count passes its
        // limit.
        if (bytes > totalLimit_ - held_ || bytes > perAddressLimit_ - byPeer)
            return nullptr;
        held_ += bytes;
        byPeer_[peer] = byPeer + bytes;
    }
    // The hold carries no object of its own: its deleter gives the bytes back.
    return std::shared_ptr<void>(static_cast<void*>(this), [peer, bytes](void* budget) {
        static_cast<BodyBudget*>(budget)->Give(peer, bytes);
    });
}

void BodyBudget::Give(uint32_t peer, uint64_t bytes)
{
    std::lock_guard guard(lock_);
    held_ -= bytes;
    auto i = byPeer_.find(peer);
    if (i == byPeer_.end())
        return;
    i->second -= bytes;
    if (i->second == 0)
        byPeer_.erase(i);
}

uint64_t BodyBudget::Held() const
{
    std::lock_guard guard(lock_);
    return held_;
}

uint64_t BodyBudget::HeldBy(uint32_t peer) const
{
    std::lock_guard guard(lock_);
    auto i = byPeer_.find(peer);
    return i == byPeer_.end() ? 0 : i->second;
}
