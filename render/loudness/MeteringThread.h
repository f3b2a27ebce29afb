#pragma once

#include "render/loudness/LoudnessMeter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

/** Feeds the input's and the output's loudness meters on a thread of their own, so that measuring
    runs beside rendering on another core. The render thread copies each piece into one of a few
    slots allocated up front and hands it over; when every slot waits to be measured, it waits in
    turn, so memory stays bounded and nothing is allocated per piece. */
class MeteringThread
{
public:
    /** Either meter may be null. `maxFrames`: the most frames of one piece. */
    MeteringThread (LoudnessMeter* inputMeter, LoudnessMeter* outputMeter, int numChannels, int maxFrames, int numSlots = 4);

    /** Stops the thread, with or without finish(); pieces not yet measured then stay unmeasured. */
    ~MeteringThread();

    /** The render thread, for each piece: beginPiece() (which may wait for a free slot), then
        the input and output as they are, then endPiece() to hand the piece over. */
    void beginPiece();
    void copyInput (const juce::AudioBuffer<float>& buffer, int numFrames);
    void copyOutput (const juce::AudioBuffer<float>& buffer, int numFrames);
    void endPiece (int numFrames);

    /** Waits until every piece handed over is measured; the meters' figures are then complete. */
    void finish();

private:
    struct Slot
    {
        juce::AudioBuffer<float> input, output;
        int numFrames = 0;
    };

    void run();

    LoudnessMeter* const inputMeter;
    LoudnessMeter* const outputMeter;
    const int numChannels;
    std::vector<Slot> slots;
    Slot* current = nullptr;
    size_t handedOver = 0, measured = 0; // pieces; slot i holds piece i modulo the number of slots
    bool stopping = false;
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeteringThread)
};
