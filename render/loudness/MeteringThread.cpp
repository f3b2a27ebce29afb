/*
 * A bounded ring between one producer and one consumer: add() fills the slot that handedOver
 * points to, run() measures the one that measured points to. The lock guards the two counts and
 * the stop flag, while samples are copied and measured outside it. Call finish() once, after the
 * last add() and before reading the meters.
 */
#include "render/loudness/MeteringThread.h"

MeteringThread::MeteringThread (int numChannelsIn, int maxFrames, int numSlots)
    : numChannels (numChannelsIn), slots ((size_t) numSlots)
{
    jassert (numSlots > 0 && maxFrames > 0);

    for (auto& slot : slots)
        slot.audio.setSize (numChannels, maxFrames);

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

void MeteringThread::add (LoudnessMeter& meter, const juce::AudioBuffer<float>& buffer, int numFrames)
{
    Slot* slot = nullptr;

    {
        std::unique_lock locked (lock);
        // With 8 slots, 10 handed over and 2 measured, this waits; at 3 measured, piece 10 takes
        // slot 2.
        changed.wait (locked, [this] { return handedOver - measured < slots.size(); });
        slot = &slots[handedOver % slots.size()];
    }

    // The thread leaves this slot alone until `handedOver` moves past it.
    jassert (numFrames <= slot->audio.getNumSamples());

    for (int channel = 0; channel < numChannels; ++channel)
        slot->audio.copyFrom (channel, 0, buffer, channel, 0, numFrames);

    slot->meter = &meter;
    slot->numFrames = numFrames;

    {
        // Counting under the lock publishes the slot's contents, written without it.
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

            // Checked before any waiting piece, so the destructor drops what is queued; finish()
            // sets the flag only once nothing is.
            if (stopping)
                return;

            slot = &slots[measured % slots.size()];
        }

        // The render thread leaves this slot alone until `measured` moves past it.
        slot->meter->add (slot->audio, slot->numFrames);

        {
            const std::scoped_lock scoped (lock);
            ++measured;
        }

        changed.notify_all();
    }
}
