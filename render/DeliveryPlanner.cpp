/*
 * Answers a delivery search with trial renders of the whole input that are measured and never
 * written. `plan` passes `DeliverySearch::plan` a callback, and each setting the search tries
 * comes back through it to `pass`, which renders at that threshold and gain and returns the
 * loudness and true peak. Figures are remembered by setting, so a search, or a later `plan` on the
 * same object, renders no setting twice once it has been measured.
 */
#include "render/DeliveryPlanner.h"

#include <cmath>

DeliveryPlanner::DeliveryPlanner (InputAudio& inputIn, const LimiterSettings& limiterIn, int blockSizeIn,
                                  const StreamRenderer::SampleFormat& samplesIn, bool withCeiling, const std::atomic<bool>& cancelIn,
                                  const StreamRenderer::Progress& progressIn, int& passesIn)
    : input (inputIn), limiter (limiterIn), blockSize (blockSizeIn), samples (samplesIn),
      measurement (withCeiling ? StreamRenderer::Measurement::outputFull : StreamRenderer::Measurement::outputIntegrated),
      cancel (cancelIn), progress (progressIn), passes (passesIn)
{
}

DeliverySearch::Plan DeliveryPlanner::plan (const DeliverySearch::Rule& rule)
{
    return DeliverySearch::plan (rule, [this] (std::optional<float> threshold, float gain, DeliverySearch::Figures& figures)
    {
        return pass (threshold, gain, figures);
    }, &jointPasses);
}

juce::Result DeliveryPlanner::pass (std::optional<float> threshold, float outputGainDb, DeliverySearch::Figures& figures)
{
    // A pass without a threshold is filed under 1.0. Both floats must match exactly for a setting
    // to count as seen.
    const auto key = std::make_pair (threshold.value_or (1.0f), outputGainDb);

    if (const auto known = passesSeen.find (key); known != passesSeen.end())
    {
        figures = known->second;
        return juce::Result::ok();
    }

    const auto trial = limiter.withThreshold (threshold);
    StreamRenderer renderer (trial, blockSize, outputGainDb, measurement);
    // With a ceiling the gain is chosen after the pass, lower: a clip at unity gain is not the delivered file's.
    renderer.measureUnclipped (measurement == StreamRenderer::Measurement::outputFull);
    renderer.measureOnWorkerThread (measureBeside);
    StreamRenderer::Stats stats;
    const auto rendered = renderer.render (input, nullptr, samples, cancel, progress, stats);
    ++passes;

    // A failed pass is counted but not remembered, and `figures` stays as the caller had it.
    if (rendered.failed())
        return rendered;

    // Only NaN stops the search here; minus infinity goes on to it as a figure.
    if (std::isnan (stats.outputLoudness.integratedLufs))
        return juce::Result::fail ("its loudness cannot be measured at " + juce::String (stats.outputSampleRate) + " Hz");

    figures = { stats.outputLoudness.integratedLufs, stats.outputLoudness.truePeakDb };
    passesSeen[key] = figures;
    return juce::Result::ok();
}
