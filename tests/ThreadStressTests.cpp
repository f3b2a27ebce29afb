// The audio thread and the message thread share only atomics: this runs both flat out for a
// bounded time, for ThreadSanitizer to watch.

#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>

namespace
{
// Runs processBlock on a second thread while this one changes parameters, restores a state, opens
// and closes the editor and reads the meters. An atomic flag ends the audio loop and an atomic
// counter shows that it ran; the processor is the only other thing both threads touch.
TEST (Threads, AudioAndMessageThreadsRunCleanSideBySide)
{
    CorvaneAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);

    juce::MemoryBlock savedState;
    processor.getStateInformation (savedState);

    std::atomic<bool> running { true };
    std::atomic<long> blocksProcessed { 0 };

    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        juce::Random random (1);

        while (running.load())
        {
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (channel, i, (random.nextFloat() * 2.0f - 1.0f) * 1.5f);

            // Works in place, which is why the buffer is refilled with noise for each block.
            processor.processBlock (buffer, midi);
            blocksProcessed.fetch_add (1);
        }
    });

    // A generator of its own, as the audio thread's must not be shared.
    juce::Random random (2);
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    const auto deadline = juce::Time::getMillisecondCounter() + 3000;

    // At least 20 rounds even where they are slow, so the state is restored in rounds 0, 7 and 14
    // and the editor toggled in rounds 0, 5, 10 and 15.
    for (int round = 0; juce::Time::getMillisecondCounter() < deadline || round < 20; ++round)
    {
        for (auto* parameter : processor.getParameters())
            parameter->setValueNotifyingHost (random.nextFloat());

        if (round % 7 == 0)
            processor.setStateInformation (savedState.getData(), (int) savedState.getSize());

        if (round % 5 == 0)
        {
            if (editor != nullptr)
                editor.reset();
            else
                editor.reset (processor.createEditorAndMakeActive());
        }

        const auto reduction = processor.gainReductionMeter.load();
        const auto output = processor.outputMeter.load();
        ASSERT_TRUE (reduction >= 0.0f && reduction <= 1.0f) << reduction;
        ASSERT_TRUE (output >= 0.0f && output <= 1.0f) << output;

        // Lets the parameter tree and the editor's meter timer do their work on this thread.
        juce::Timer::callPendingTimersSynchronously();
        juce::Thread::sleep (1);
    }

    // The last toggle may have left an editor open; it has to go before its processor does.
    editor.reset();
    // Before the join, which would otherwise wait forever.
    running = false;
    audioThread.join();

    // Without a single block processed, the run would have shown nothing.
    EXPECT_GT (blocksProcessed.load(), 0);
}
} // namespace
