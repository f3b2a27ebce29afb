#pragma once

#include "render/StreamRenderer.h"

#include <functional>

/** Finds the threshold, to the 0.01 dB a user can type into the plug-in, at which a render's
    integrated loudness is a target. Each pass streams the whole input through StreamRenderer with
    no writer and measures only the integrated loudness.

    Lowering the threshold makes the output louder (the output gain lifts it back to full scale),
    so the search brackets the target between thresholds -30 and 0 and narrows the bracket by
    regula falsi with the Illinois correction, a bisection whenever that stalls, and bisection only
    once a pass contradicts the ordering: the target still lies within the bracket, whose ends
    stay on either side of it. */
class ThresholdSearch
{
public:
    static constexpr float lowestThreshold = -30.0f, highestThreshold = 0.0f;

    /** How far from the target the search stops; the result is checked against the wider
        delivery tolerance of 0.1 LU. */
    static constexpr double searchTolerance = 0.05, deliveryTolerance = 0.1;

    struct Result
    {
        enum class Kind { found, outOfReach, notReached, failed };
        Kind kind = Kind::failed;
        float threshold = 0.0f;     // found: the threshold, on the 0.01 dB grid
        double loudness = 0.0;      // found: the integrated loudness it gives
        double quietest = 0.0, loudest = 0.0; // what thresholds 0 and -30 give
        int passes = 0;
        bool orderingHeld = true;   // false: a pass contradicted it and the search fell back to bisection
        juce::String error;         // failed: why a pass failed ("interrupted" when cancelled)
    };

    /** One pass: the integrated loudness at a threshold, or a failure. */
    using Pass = std::function<juce::Result (float threshold, double& integratedLufs)>;

    /** The search itself, over any loudness function; `maxPasses` bounds it. */
    static Result search (double targetLufs, const Pass& pass, int maxPasses = 20);

    ThresholdSearch (const LimiterSettings& settings, int blockSize, float outputGainDb);

    /** Searches by rendering `input` with the settings, the threshold replaced, measured at the
        output's rate (`format`; nothing is written, so nothing else of it matters). */
    Result find (InputAudio& input, double targetLufs, const std::atomic<bool>& cancel,
                 const StreamRenderer::Progress& progress, const StreamRenderer::OutputFormat& format = {}) const;

    /** "-8.0 LUFS is out of reach: thresholds -30 to 0 give -19.2 to -12.5 LUFS". */
    static juce::String describeFailure (double targetLufs, const Result& result);

    /** "-14.0 LUFS", or "-inf LUFS". */
    static juce::String formatLoudness (double lufs);

private:
    const LimiterSettings& settings;
    const int blockSize;
    const float outputGainDb;
};
