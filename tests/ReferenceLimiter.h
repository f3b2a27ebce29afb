/*
 * Turns a buffer, in place, into the limited signal: two compressors in series, then a gain, then
 * a clip to the range -1 to 1. Call `prepare` first and `configure` for other settings; `process`
 * then carries detector and gain state from one buffer to the next, so the order and length of the
 * calls matter.
 */
#pragma once

#include <juce_dsp/juce_dsp.h>

#include <cmath>

// An independent model of Corvane's limiter, built from JUCE's parts: two compressor stages and a
// linear gain glide. Linked, each channel keeps its own detectors; unlinked, every channel uses
// detector 0 of each stage, channel after channel, and the glide runs on through the channels.
class ReferenceLimiter
{
public:
    void prepare (double sampleRate)
    {
        // The stages get two detectors each, so a linked buffer may have at most two channels.
        const juce::dsp::ProcessSpec spec { sampleRate, 8192, 2 };
        first.prepare (spec);
        second.prepare (spec);
        configure (-10.0f, 100.0f);
        // Resetting after `configure` makes the gain start at its target. Only later changes
        // glide, over 1 ms or 48 samples at 48 kHz.
        gain.reset (sampleRate, 0.001);
    }

    void configure (float thresholdDb, float releaseMs)
    {
        first.setThreshold (-10.0f);
        first.setRatio (4.0f);
        first.setAttack (2.0f);
        first.setRelease (200.0f);

        second.setThreshold (thresholdDb);
        second.setRatio (1000.0f);
        second.setAttack (0.001f);
        second.setRelease (releaseMs);

        // At a threshold of -6 dB this is 1.540 * 1.995, a gain of about 3.07.
        gain.setTargetValue ((float) std::pow (10.0, 0.1875) * juce::Decibels::decibelsToGain (-thresholdDb, -100.0f));
    }

    void process (juce::AudioBuffer<float>& buffer, bool linked)
    {
        juce::ScopedNoDenormals noDenormals;
        const auto numChannels = buffer.getNumChannels();
        const auto numSamples = buffer.getNumSamples();

        if (linked)
        {
            for (auto* stage : { &first, &second })
                for (int channel = 0; channel < numChannels; ++channel)
                    for (int i = 0; i < numSamples; ++i)
                        buffer.setSample (channel, i, stage->processSample (channel, buffer.getSample (channel, i)));

            const auto gliding = gain.isSmoothing();

            for (int i = 0; i < numSamples; ++i)
            {
                // One step per sample frame, shared by the channels, keeps their gain equal.
                const auto g = gliding ? gain.getNextValue() : gain.getTargetValue();

                for (int channel = 0; channel < numChannels; ++channel)
                    buffer.setSample (channel, i, clip (buffer.getSample (channel, i) * g));
            }
            return;
        }

        for (int channel = 0; channel < numChannels; ++channel)
        {
            for (auto* stage : { &first, &second })
                for (int i = 0; i < numSamples; ++i)
                    buffer.setSample (channel, i, stage->processSample (0, buffer.getSample (channel, i)));

            // Asked again for each channel, since an earlier one may have used up the glide: in a
            // 480-sample block at 48 kHz the first channel takes all 48 steps and the second
            // starts at the target.
            const auto gliding = gain.isSmoothing();

            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (channel, i, clip (buffer.getSample (channel, i) * (gliding ? gain.getNextValue() : gain.getTargetValue())));
        }
    }

private:
    static float clip (float x) { return juce::jlimit (-1.0f, 1.0f, x); }

    juce::dsp::Compressor<float> first, second;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gain;
};
