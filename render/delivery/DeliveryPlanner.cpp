#include "render/delivery/DeliveryPlanner.h"

#include "render/delivery/GainSearch.h"

#include <cmath>
#include <thread>

DeliveryPlanner::DeliveryPlanner (InputAudio& inputIn, const LimiterSettings& limiterIn, int blockSizeIn,
                                  const StreamRenderer::SampleFormat& samplesIn, bool withCeiling, const std::atomic<bool>& cancelIn,
                                  const StreamRenderer::Progress& progressIn, int& passesIn)
    : input (inputIn), limiter (limiterIn), blockSize (blockSizeIn), samples (samplesIn),
      measurement (withCeiling ? StreamRenderer::Measurement::outputFull : StreamRenderer::Measurement::outputIntegrated),
      cancel (cancelIn), progress (progressIn), passes (passesIn)
{
}

void DeliveryPlanner::useThreads (int threads, Reopen reopenInput)
{
    measureBeside = threads > 1;
    reopen = threads > 1 ? std::move (reopenInput) : Reopen();
}

DeliverySearch::Plan DeliveryPlanner::plan (const DeliverySearch::Rule& rule, bool roughly)
{
    if (deliveryDetection)
    {
        // Every pass through the limiter so far, at whatever ceiling: a plan aimed again starts from them.
        std::vector<GainSearch::LimitedPass> known;

        for (const auto& [key, figures] : deliveryPasses)
            if (std::isfinite (key.first))
                known.push_back ({ key.first, key.second, figures.integratedLufs });

        return GainSearch::plan (rule, [this] (std::optional<float> ceilingDb, float gainDb, DeliverySearch::Figures& figures)
        {
            return deliveryPass (ceilingDb, gainDb, figures);
        }, known, roughly);
    }

    const auto prefetch = [this] (const std::vector<float>& thresholds) { passesSideBySide (thresholds); };
    return DeliverySearch::plan (rule, [this] (std::optional<float> threshold, float gain, DeliverySearch::Figures& figures)
    {
        return pass (threshold, gain, figures);
    }, &jointPasses, reopen ? DeliverySearch::Prefetch (prefetch) : DeliverySearch::Prefetch());
}

// Two passes at unity gain at once, each on its own opening of the input and with its meters
// inline: two threads in all. What they measure is kept as any pass's is.
void DeliveryPlanner::passesSideBySide (const std::vector<float>& thresholds)
{
    if (thresholds.size() != 2 || passesSeen.count ({ thresholds[0], 0.0f }) > 0 || passesSeen.count ({ thresholds[1], 0.0f }) > 0)
        return;

    auto second = reopen();

    if (second == nullptr)
        return;

    DeliverySearch::Figures figures[2];
    juce::Result results[2] { juce::Result::ok(), juce::Result::ok() };
    // The pass beside reports no progress: the reporter is drawn from one thread.
    std::thread beside ([&] { results[1] = render (*second, thresholds[1], 0.0f, false, {}, figures[1]); });
    results[0] = render (input, thresholds[0], 0.0f, false, progress, figures[0]);
    beside.join();

    for (size_t i = 0; i < 2; ++i)
    {
        ++passes;

        if (results[i].wasOk())
            passesSeen[{ thresholds[i], 0.0f }] = figures[i];
    }
}

juce::Result DeliveryPlanner::pass (std::optional<float> threshold, float outputGainDb, DeliverySearch::Figures& figures)
{
    const auto key = std::make_pair (threshold.value_or (1.0f), outputGainDb);

    if (const auto known = passesSeen.find (key); known != passesSeen.end())
    {
        figures = known->second;
        return juce::Result::ok();
    }

    const auto rendered = render (input, threshold, outputGainDb, measureBeside, progress, figures);
    ++passes;

    if (rendered.wasOk())
        passesSeen[key] = figures;

    return rendered;
}

// A measuring pass reads loudness and true peak, which the quantising to 16 bits or more moves by
// no more than a step of the last bit, well inside the ceiling's margin: its samples stay floats,
// and the quantiser and its dither (a fifth of a pass) are spared. ACX's sample peak is read as written.
StreamRenderer::SampleFormat DeliveryPlanner::unquantised() const
{
    auto format = samples;

    if (! acxLevels && format.bitsPerSample >= 16)
    {
        format.floatingPoint = true;
        format.bitsPerSample = 32;
    }

    return format;
}

StreamRenderer::SampleFormat DeliveryPlanner::inputPassFormat() const
{
    auto format = samples;
    format.floatingPoint = true;
    format.bitsPerSample = 32;
    format.dither = false;
    return format;
}

// Renders through the delivery engine; the first, unlimited, pass only measures the input and is
// made once however often the rule is aimed again.
juce::Result DeliveryPlanner::deliveryPass (std::optional<float> ceilingDb, float gainDb, DeliverySearch::Figures& figures)
{
    const auto key = std::make_pair (ceilingDb.value_or (std::numeric_limits<float>::infinity()), gainDb);

    if (const auto known = deliveryPasses.find (key); known != deliveryPasses.end())
    {
        figures = known->second;
        return juce::Result::ok();
    }

    // Through the limiter, which holds the peak, a pass needs the loudness and its windows; the
    // input's own pass, its peak too. ACX's RMS is measured only by the full meter.
    const auto measured = ceilingDb && ! acxLevels ? StreamRenderer::Measurement::outputIntegrated : measurement;
    StreamRenderer renderer (limiter, blockSize, gainDb, measured);
    renderer.limitWith (ceilingDb ? std::optional<DeliveryLimiter::Parameters> ({ *ceilingDb, *deliveryDetection }) : std::nullopt);
    // The gain chosen after the pass may be lower: a clip at unity gain is not the delivered file's.
    renderer.measureUnclipped (true);
    renderer.measureOnWorkerThread (measureBeside);
    StreamRenderer::Stats stats;
    const auto rendered = renderer.render (input, nullptr, key == inputPassKey ? inputPassFormat() : unquantised(), cancel, progress, stats);
    ++passes;

    if (rendered.failed())
        return rendered;

    if (std::isnan (stats.outputLoudness.integratedLufs))
        return juce::Result::fail ("its loudness cannot be measured at " + juce::String (stats.outputSampleRate) + " Hz");

    figures = figuresOf (stats.outputLoudness, acxLevels);
    deliveryPasses[key] = figures;
    return juce::Result::ok();
}

juce::Result DeliveryPlanner::render (InputAudio& from, std::optional<float> threshold, float outputGainDb, bool meteringBeside,
                                      const StreamRenderer::Progress& progressTo, DeliverySearch::Figures& figures) const
{
    const auto trial = limiter.withThreshold (threshold);
    StreamRenderer renderer (trial, blockSize, outputGainDb, measurement);
    // With a ceiling the gain is chosen after the pass, lower: a clip at unity gain is not the delivered file's.
    renderer.measureUnclipped (measurement == StreamRenderer::Measurement::outputFull);
    renderer.measureOnWorkerThread (meteringBeside);
    StreamRenderer::Stats stats;

    if (const auto rendered = renderer.render (from, nullptr, samples, cancel, progressTo, stats); rendered.failed())
        return rendered;

    if (std::isnan (stats.outputLoudness.integratedLufs))
        return juce::Result::fail ("its loudness cannot be measured at " + juce::String (stats.outputSampleRate) + " Hz");

    figures = figuresOf (stats.outputLoudness, acxLevels);
    return juce::Result::ok();
}

DeliverySearch::Figures DeliveryPlanner::figuresOf (const LoudnessMeter::Figures& measured, bool acxLevels)
{
    if (acxLevels)
        return { measured.rmsDb, measured.samplePeakDb };

    return { measured.integratedLufs, measured.truePeakDb, measured.maxShortTermLufs, measured.maxMomentaryLufs };
}
