#pragma once

#include "processor/CorvaneAudioProcessor.h"

#include <functional>

// Drives a processor the way a host does: parameters through their normalised values, audio in blocks.
struct ProcessorDriver
{
    CorvaneAudioProcessor processor;

    ProcessorDriver (double sampleRate, int blockSize)
    {
        processor.prepareToPlay (sampleRate, blockSize);
    }

    // Returns the raw value the audio thread will read, which the range may have rounded.
    float set (const char* id, float value)
    {
        auto* parameter = processor.apvts.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        return raw (id);
    }

    float raw (const char* id) const
    {
        return processor.apvts.getRawParameterValue (id)->load();
    }

    // Processes `signal` in place, in blocks; `beforeBlock` runs ahead of each block with its index.
    void process (juce::AudioBuffer<float>& signal, int blockSize, const std::function<void (int)>& beforeBlock = {})
    {
        juce::MidiBuffer midi;

        for (int start = 0, index = 0; start < signal.getNumSamples(); start += blockSize, ++index)
        {
            if (beforeBlock)
                beforeBlock (index);

            const auto length = juce::jmin (blockSize, signal.getNumSamples() - start);
            juce::AudioBuffer<float> block (signal.getArrayOfWritePointers(), signal.getNumChannels(), start, length);
            processor.processBlock (block, midi);
        }
    }
};
