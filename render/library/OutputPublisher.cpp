/*
 * Runs queued steps in order on one thread. The queue and both flags are shared under one lock,
 * and a single condition variable wakes adders, finish() and the thread alike, hence notify_all.
 */
#include "render/library/OutputPublisher.h"

// A limit of 0 would leave add() waiting forever, so it is at least 1.
OutputPublisher::OutputPublisher (size_t maxWaitingIn) : maxWaiting (juce::jmax ((size_t) 1, maxWaitingIn)), thread ([this] { publish(); })
{
}

OutputPublisher::~OutputPublisher()
{
    {
        const std::lock_guard<std::mutex> held (lock);
        stopping = true;
    }

    changed.notify_all();
    thread.join();
}

void OutputPublisher::add (std::function<void()> step)
{
    std::unique_lock<std::mutex> held (lock);
    changed.wait (held, [this] { return waiting.size() < maxWaiting; });
    waiting.push_back (std::move (step));
    held.unlock();
    changed.notify_all();
}

void OutputPublisher::finish()
{
    std::unique_lock<std::mutex> held (lock);
    // A step being run has already left the queue, so an empty queue alone does not mean it is
    // done.
    changed.wait (held, [this] { return waiting.empty() && ! running; });
}

void OutputPublisher::publish()
{
    std::unique_lock<std::mutex> held (lock);

    for (;;)
    {
        changed.wait (held, [this] { return stopping || ! waiting.empty(); });

        // Empty here only when stopping, so whatever is queued still runs first.
        if (waiting.empty())
            return;

        auto step = std::move (waiting.front());
        waiting.pop_front();
        running = true;
        held.unlock();
        changed.notify_all(); // room for one more

        step();
        step = nullptr; // what it held (a temporary not put in place) goes before the lock is taken again

        held.lock();
        running = false;
        changed.notify_all(); // finish() may be waiting
    }
}
