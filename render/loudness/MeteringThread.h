#pragma once

#include "render/loudness/LoudnessMeter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

/** Feeds loudness meters on a thread of their own, so that measuring runs beside rendering on
    another core. The render thread copies each piece of audio into one of a few slots allocated up
    front and hands it over, with the meter it is for; the thread adds the pieces to their meters in
    the order they came. When every slot waits to be measured the render thread waits in turn, so
    memory stays bounded and nothing is allocated per piece. */
class MeteringThread
{
public:
    /** `maxFrames`: the most frames of one piece. */
    MeteringThread (int numChannels, int maxFrames, int numSlots = 8);

    /** Stops the thread, with or without finish(); pieces not yet measured then stay unmeasured. */
    ~MeteringThread();

    /** The render thread: copies the piece and hands it over; waits while every slot is taken. */
    void add (LoudnessMeter& meter, const juce::AudioBuffer<float>& buffer, int numFrames);

    /** Waits until every piece handed over is measured; the meters' figures are then complete. */
    void finish();

private:
    struct Slot
    {
        juce::AudioBuffer<float> audio;
        LoudnessMeter* meter = nullptr;
        int numFrames = 0;
    };

    void run();

    const int numChannels;
    std::vector<Slot> slots;
    size_t handedOver = 0, measured = 0; // pieces; slot i holds piece i modulo the number of slots
    bool stopping = false;
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeteringThread)
};
