#pragma once

#include <atomic>
#include <cstddef>

namespace KT {

// The places among one class of a server's tasks that requests may hold
// while they wait for something that does not answer (a network share that
// stopped answering): at most the ceiling of them, so that the class's other
// tasks stay free for requests that do not wait so. Taken and given back by
// the waits themselves (see KT::callDetached).
class heldTaskPlaces {
public:
    explicit heldTaskPlaces(size_t ceiling = 0) : ceiling_(ceiling) {}
    heldTaskPlaces(const heldTaskPlaces&) = delete;
    heldTaskPlaces& operator=(const heldTaskPlaces&) = delete;

    // Changes the ceiling; only while no place is taken (before a server
    // starts serving).
    void setCeiling(size_t ceiling) { ceiling_.store(ceiling); }
    size_t ceiling() const { return ceiling_.load(); }
    // The places taken now.
    size_t taken() const { return taken_.load(); }

    // One more place, or false at the ceiling.
    [[nodiscard]] bool tryTake();
    // Gives back a place tryTake gave.
    void giveBack() { taken_.fetch_sub(1); }

private:
    std::atomic<size_t> ceiling_;
    std::atomic<size_t> taken_{0};
};

// What the thread that answers a request tells the waits below it (the kit's
// HTTP server sets it around each request's handler): the request's
// connection, so that a wait ends soon after its client went, the held
// places of the request's class of tasks, and the server's stop.
struct requestContext {
    int clientSocket = -1;          // -1: none (no connection to watch)
    heldTaskPlaces* held = nullptr; // null: no ceiling on held requests
    // Readable once the server stops: the request's waits end then, so that
    // its client is answered before the process ends. -1: none.
    int stopFd = -1;
};

// The request the calling thread answers, or null.
const requestContext* currentRequest();

// Makes context the calling thread's request for the life of the scope (the
// context must outlive it), and puts the previous one back at its end.
class requestScope {
public:
    explicit requestScope(const requestContext& context);
    ~requestScope();
    requestScope(const requestScope&) = delete;
    requestScope& operator=(const requestScope&) = delete;

private:
    const requestContext* previous_;
};

} // namespace KT
