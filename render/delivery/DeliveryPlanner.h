#pragma once

#include "render/limiters/LimiterSettings.h"
#include "render/StreamRenderer.h"
#include "render/delivery/DeliverySearch.h"
#include "render/limiters/DeliveryLimiter.h"

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

/** Plans the threshold and output gain that meet a delivery rule for one input (or, for the
    delivery engine, the gain and the delivery limiter's ceiling: GainSearch), over measuring
    passes rendered as the output would be written; with a ceiling, whose gain is chosen after
    the passes and lower, samples beyond full scale are measured unclipped. Every pass is remembered: a render aimed again
    after a miss plans anew over the passes already made, and only new ones are rendered. */
class DeliveryPlanner
{
public:
    /** `passes` counts each pass rendered over the input. `withCeiling`: the passes measure the
        true peak as well as the integrated loudness. */
    DeliveryPlanner (InputAudio& input, const LimiterSettings& limiter, int blockSize, const StreamRenderer::SampleFormat& samples,
                     bool withCeiling, const std::atomic<bool>& cancel, const StreamRenderer::Progress& progress, int& passes);

    /** Opens the input again, for a pass rendered beside another; none where it cannot be. */
    using Reopen = std::function<std::unique_ptr<InputAudio>()>;

    /** With two threads or more each pass measures on a thread beside its render, and the joint
        search renders the two passes that would close its bracket side by side, the second over a
        second opening of the input: the same figures, sooner. */
    void useThreads (int threads, Reopen reopenInput = {});

    /** `roughly`: the plan only sets up the codec's estimate (GainSearch::plan). */
    DeliverySearch::Plan plan (const DeliverySearch::Rule& rule, bool roughly = false);

    /** Plans for the delivery engine: a gain, then DeliveryLimiter detecting this way. */
    void useDeliveryLimiter (DeliveryLimiter::Detection detectionToUse) noexcept
    {
        deliveryDetection = detectionToUse;
        measurement = StreamRenderer::Measurement::outputFull;
    }

    /** The delivery engine's first pass, which measures the input as it is, not made: these
        figures, measured of the same samples by the same meter (a check's), stand for it. */
    void knowInput (const DeliverySearch::Figures& figures) { deliveryPasses[inputPassKey] = figures; }

    /** True once the delivery engine's first pass is made or known. */
    bool knowsInput() const { return deliveryPasses.count (inputPassKey) > 0; }

    /** The samples the delivery engine's first pass measures: the input's own, at the output's
        rate, undithered, so that a check's figures of them, or another pass over them, can stand for it. */
    StreamRenderer::SampleFormat inputPassFormat() const;

    /** The rule's figures are ACX's: its target an RMS level, its ceiling a sample peak (see
        figuresOf), which the search then holds as it holds loudness and true peak. */
    void planAcxLevels (bool shouldPlanAcxLevels) noexcept { acxLevels = shouldPlanAcxLevels; }

    /** The figures a rule holds of a render: integrated loudness, true peak and the loudest
        windows, or for ACX the RMS and the sample peak, which move with the threshold and the gain
        as loudness and true peak do. */
    static DeliverySearch::Figures figuresOf (const LoudnessMeter::Figures& measured, bool acxLevels);

private:
    juce::Result pass (std::optional<float> threshold, float outputGainDb, DeliverySearch::Figures& figures);
    juce::Result deliveryPass (std::optional<float> ceilingDb, float gainDb, DeliverySearch::Figures& figures);
    StreamRenderer::SampleFormat unquantised() const;
    juce::Result render (InputAudio& from, std::optional<float> threshold, float outputGainDb, bool meteringBeside,
                         const StreamRenderer::Progress& progressTo, DeliverySearch::Figures& figures) const;
    void passesSideBySide (const std::vector<float>& thresholds);

    InputAudio& input;
    const LimiterSettings& limiter;
    const int blockSize;
    const StreamRenderer::SampleFormat samples;
    StreamRenderer::Measurement measurement;
    const std::atomic<bool>& cancel;
    const StreamRenderer::Progress& progress;
    int& passes;
    bool acxLevels = false;
    bool measureBeside = false;
    std::optional<DeliveryLimiter::Detection> deliveryDetection;
    Reopen reopen;
    std::map<std::pair<float, float>, DeliverySearch::Figures> passesSeen; // by threshold and gain
    std::map<int, DeliverySearch::Figures> jointPasses; // the joint search's, at unity gain, by threshold
    std::map<std::pair<float, float>, DeliverySearch::Figures> deliveryPasses; // by the limiter's ceiling (none: +inf) and gain
    static constexpr std::pair<float, float> inputPassKey { std::numeric_limits<float>::infinity(), 0.0f };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeliveryPlanner)
};
