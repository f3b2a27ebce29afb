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

    update();
    reset();
}

void TwoStageLimiter::reset()
{
    firstStage.reset();
    secondStage.reset();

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

    firstStage.process (context);
    secondStage.process (juce::dsp::ProcessContextReplacing<float> (outputBlock));

    outputBlock.multiplyBy (outputGain);

    for (size_t channel = 0; channel < outputBlock.getNumChannels(); ++channel)
        juce::FloatVectorOperations::clip (outputBlock.getChannelPointer (channel),
                                           outputBlock.getChannelPointer (channel),
                                           -1.0f, 1.0f, (int) outputBlock.getNumSamples());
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
    gain *= juce::Decibels::decibelsToGain (-thresholdDb, -100.0f);

    outputGain.setTargetValue (gain);
}
