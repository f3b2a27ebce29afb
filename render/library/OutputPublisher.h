#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

/** A thread of its own that puts finished outputs in place, one step after another in the order
    they came, so that the threads making them go on checking and rendering while the disk syncs
    each one's data before its rename (AtomicOutputFile::commit). At most `maxWaiting` steps wait:
    one more holds up whoever adds it until there is room, so that what waits (open temporaries,
    their rows) stays small however slow the disk. */
class OutputPublisher
{
public:
    explicit OutputPublisher (size_t maxWaiting);

    /** Runs what still waits, then stops the thread. */
    ~OutputPublisher();

    /** Queued, to run on the publisher's thread. */
    void add (std::function<void()> step);

    /** Returns once every step added so far has run. */
    void finish();

private:
    void publish();

    const size_t maxWaiting;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> waiting;
    bool running = false, stopping = false;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputPublisher)
};
