/*
 * Limits audio in place with two compressors in series, then a smoothed output gain and a hard
 * clip at full scale. Both setters store their value and go through update(), which rewrites the
 * settings of the two stages and the gain's target. prepare() comes before process(), as it gives
 * the stages their sample rate and channel count.
 */
#include "processor/TwoStageLimiter.h"

void TwoStageLimiter::setThreshold (float newThresholdDb)
{
    thresholdDb = newThresholdDb;
    update();
}

void TwoStageLimiter::setRelease (float newReleaseMs)
{
    releaseMs = newReleaseMs;
    update();
}

void TwoStageLimiter::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = spec.sampleRate;

    firstStage.prepare (spec);
    secondStage.prepare (spec);

    // Sets the gain's target before reset() jumps the current value to it; the other way round,
    // the first block could ramp from the old gain.
    update();
    reset();
}

void TwoStageLimiter::reset()
{
    firstStage.reset();
    secondStage.reset();

    // A later change of gain then takes 1 ms to arrive, 48 samples at 48 kHz.
    outputGain.reset (sampleRate, 0.001);
}

void TwoStageLimiter::process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    auto& outputBlock = context.getOutputBlock();

    if (context.isBypassed)
    {
        outputBlock.copyFrom (context.getInputBlock());
        return;
    }

    // Channels and stages are independent recurrences; running them side by side frame by frame
    // lets the processor overlap their latencies, and each keeps its own order of operations.
    const auto numChannels = outputBlock.getNumChannels();
    const auto numSamples = outputBlock.getNumSamples();
    size_t channel = 0;

    for (; channel + 1 < numChannels; channel += 2)
        limitChannelPair ((int) channel, outputBlock.getChannelPointer (channel),
                          outputBlock.getChannelPointer (channel + 1), numSamples);

    if (channel < numChannels)
        limitChannel ((int) channel, outputBlock.getChannelPointer (channel), numSamples);

    // One gain step per frame serves all the channels, so a ramp does not shift their balance.
    outputBlock.multiplyBy (outputGain);

    // Catches the peaks that still pass full scale after the gain, whatever the two stages let
    // through.
    for (channel = 0; channel < numChannels; ++channel)
        juce::FloatVectorOperations::clip (outputBlock.getChannelPointer (channel),
                                           outputBlock.getChannelPointer (channel),
                                           -1.0f, 1.0f, (int) numSamples);
}

void TwoStageLimiter::limitChannelPair (int firstChannel, float* first, float* second, size_t numSamples) noexcept
{
    const auto secondChannel = firstChannel + 1;

    for (size_t i = 0; i < numSamples; ++i)
    {
        const auto firstIn = firstStage.processSample (firstChannel, first[i]);
        const auto secondIn = firstStage.processSample (secondChannel, second[i]);
        first[i] = secondStage.processSample (firstChannel, firstIn);
        second[i] = secondStage.processSample (secondChannel, secondIn);
    }
}

void TwoStageLimiter::limitChannel (int channel, float* samples, size_t numSamples) noexcept
{
    for (size_t i = 0; i < numSamples; ++i)
        samples[i] = secondStage.processSample (channel, firstStage.processSample (channel, samples[i]));
}

void TwoStageLimiter::update()
{
    // The first stage is a fixed gentle pre-compressor; the second does the limiting.
    firstStage.setThreshold (-10.0f);
    firstStage.setRatio (4.0f);
    firstStage.setAttack (2.0f);
    firstStage.setRelease (200.0f);

    secondStage.setThreshold (thresholdDb);
    secondStage.setRatio (1000.0f);
    secondStage.setAttack (0.001f);
    secondStage.setRelease (releaseMs);

    // Makes up for the first stage's reduction at its threshold and lifts the limit back to 0 dBFS.
    auto gain = (float) std::pow (10.0, 10.0 * (1.0 - 1.0 / 4.0) / 40.0);
    // With a threshold of -10 dB, the factor above is 10^0.1875, about 1.54, and this one about
    // 3.16, so the gain is about 4.87.
    gain *= juce::Decibels::decibelsToGain (-thresholdDb, -100.0f);

    outputGain.setTargetValue (gain);
}
