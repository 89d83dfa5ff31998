#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace KT {

// The places of one class of a server's tasks for the requests that a wait
// for something slow holds (a disk spinning up, a network share that stopped
// answering; see KT::callDetached). A request held so leaves its class's
// count of tasks, so that the next request in line starts, and holds one of
// these places instead until it ends: requests that answer at once never
// wait behind held ones, and at most the ceiling of held requests run beside
// the class's tasks.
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
    // Called on a request's thread right after the request took a place
    // (holdRequest): the request has left its class's count of tasks. Set
    // it before a server starts serving.
    void setOnTaken(std::function<void()> onTaken) { onTaken_ = std::move(onTaken); }

    // One more place, or false at the ceiling.
    [[nodiscard]] bool tryTake();
    // Gives back a place tryTake gave.
    void giveBack() { taken_.fetch_sub(1); }

private:
    friend struct requestContext;
    std::atomic<size_t> ceiling_;
    std::atomic<size_t> taken_{0};
    std::function<void()> onTaken_;
};

// What the thread that answers a request tells the waits below it (the kit's
// HTTP server sets it around each request's handler): the request's
// connection, so that a wait ends soon after its client went, the held
// places of the request's class of tasks, and the server's stop.
struct requestContext {
    int clientSocket = -1;          // -1: none (no connection to watch)
    heldTaskPlaces* held = nullptr; // null: the request is never held (its class has no limit of tasks)
    // Readable once the server stops: the request's waits end then, so that
    // its client is answered before the process ends. -1: none.
    int stopFd = -1;
    // Set once the request holds one of held's places: it keeps the place
    // until it ends, and whoever answers it gives the place back then.
    bool holdsPlace = false;

    // Holds the request (a wait for something slow holds it): takes one of
    // held's places, unless it holds one already or has no held places,
    // and tells held's owner that it left its class's count of tasks.
    // False when no place is left. Only on the request's own thread.
    [[nodiscard]] bool hold();
};

// The request the calling thread answers, or null.
requestContext* currentRequest();

// The requests of this process held so far (each hold that took a place
// counts once), and a wait until they come to count, or bound passes (false
// then): so that a test acts once a request is held, never after a time.
size_t requestsHeldSoFar();
[[nodiscard]] bool waitForRequestsHeld(size_t count, std::chrono::steady_clock::duration bound);

// Makes context the calling thread's request for the life of the scope (the
// context must outlive it), and puts the previous one back at its end.
class requestScope {
public:
    explicit requestScope(requestContext& context);
    ~requestScope();
    requestScope(const requestScope&) = delete;
    requestScope& operator=(const requestScope&) = delete;

private:
    requestContext* previous_;
};

} // namespace KT
