#include "render/loudness/MeteringThread.h"

MeteringThread::MeteringThread (LoudnessMeter* inputMeterIn, LoudnessMeter* outputMeterIn, int numChannelsIn, int maxFrames, int numSlots)
    : inputMeter (inputMeterIn), outputMeter (outputMeterIn), numChannels (numChannelsIn), slots ((size_t) numSlots)
{
    jassert (numSlots > 0 && maxFrames > 0);

    for (auto& slot : slots)
    {
        if (inputMeter != nullptr)
            slot.input.setSize (numChannels, maxFrames);

        if (outputMeter != nullptr)
            slot.output.setSize (numChannels, maxFrames);
    }

    thread = std::thread ([this] { run(); });
}

MeteringThread::~MeteringThread()
{
    {
        const std::scoped_lock scoped (lock);
        stopping = true;
    }

    changed.notify_all();

    if (thread.joinable())
        thread.join();
}

void MeteringThread::beginPiece()
{
    std::unique_lock locked (lock);
    changed.wait (locked, [this] { return handedOver - measured < slots.size(); });
    current = &slots[handedOver % slots.size()];
}

void MeteringThread::copyInput (const juce::AudioBuffer<float>& buffer, int numFrames)
{
    jassert (current != nullptr && inputMeter != nullptr);

    for (int channel = 0; channel < numChannels; ++channel)
        current->input.copyFrom (channel, 0, buffer, channel, 0, numFrames);
}

void MeteringThread::copyOutput (const juce::AudioBuffer<float>& buffer, int numFrames)
{
    jassert (current != nullptr && outputMeter != nullptr);

    for (int channel = 0; channel < numChannels; ++channel)
        current->output.copyFrom (channel, 0, buffer, channel, 0, numFrames);
}

void MeteringThread::endPiece (int numFrames)
{
    jassert (current != nullptr);
    current->numFrames = numFrames;
    current = nullptr;

    {
        const std::scoped_lock scoped (lock);
        ++handedOver;
    }

    changed.notify_all();
}

void MeteringThread::finish()
{
    {
        std::unique_lock locked (lock);
        changed.wait (locked, [this] { return measured == handedOver; });
        stopping = true;
    }

    changed.notify_all();
    thread.join();
}

void MeteringThread::run()
{
    for (;;)
    {
        Slot* slot = nullptr;

        {
            std::unique_lock locked (lock);
            changed.wait (locked, [this] { return stopping || measured < handedOver; });

            if (stopping)
                return;

            slot = &slots[measured % slots.size()];
        }

        // The render thread leaves this slot alone until `measured` moves past it.
        if (inputMeter != nullptr)
            inputMeter->add (slot->input, slot->numFrames);

        if (outputMeter != nullptr)
            outputMeter->add (slot->output, slot->numFrames);

        {
            const std::scoped_lock scoped (lock);
            ++measured;
        }

        changed.notify_all();
    }
}
