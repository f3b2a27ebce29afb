#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** Finds the threshold, to the 0.01 dB a user can type into the plug-in, at which a render's
    integrated loudness is a target. Each pass streams the whole input through StreamRenderer with
    no writer and measures only the integrated loudness, of the samples as they would be written.

    Lowering the threshold makes the output louder (the output gain lifts it back to full scale),
    so when thresholds 0 and -30 bracket the target the expected way round the search narrows
    that bracket by regula falsi with the Illinois correction, a bisection whenever that stalls.
    Loudness is not monotonic in the threshold, though: the relative gate makes it jump as quiet
    passages cross it. Where the ends do not bracket the target, or a pass contradicts the
    ordering, the search scans down from threshold 0 in steps of 2 dB (at most 14 more passes, and
    a rise of loudness that spans 2 dB of threshold is seen) and narrows the first, highest,
    bracket it finds, by bisection once the ordering has failed: ThresholdRootFinder, with how much
    louder the render must be as its distance. */
class ThresholdSearch
{
public:
    static constexpr float lowestThreshold = -30.0f, highestThreshold = 0.0f;

    /** How far from the target the search stops; the result is checked against the wider
        delivery tolerance of 0.1 LU. */
    static constexpr double searchTolerance = 0.05, deliveryTolerance = 0.1;

    /** The step of the scan where the ends cannot be trusted. */
    static constexpr float scanStepDb = 2.0f;

    static constexpr float lowestOutputGainDb = -24.0f;

    struct Result
    {
        enum class Kind { found, outOfReach, notReached, failed };
        Kind kind = Kind::failed;
        float threshold = 0.0f;     // found: the threshold, on the 0.01 dB grid
        double loudness = 0.0;      // found: the integrated loudness it gives
        float outputGainDb = 0.0f;  // found at threshold 0 with the output gain: the gain that takes it down
        double quietest = 0.0, loudest = 0.0; // the range seen: the quietest and loudest passes
        bool quieterThanGainReaches = false;  // out of reach below threshold 0's loudness less 24 dB
        int passes = 0;
        bool orderingHeld = true;   // false: a pass contradicted it and the search fell back to bisection
        juce::String error;         // failed: why a pass failed ("interrupted" when cancelled)
    };

    /** One pass: the integrated loudness at a threshold, or a failure. */
    using Pass = std::function<juce::Result (float threshold, double& integratedLufs)>;

    /** The search itself, over any loudness function; `maxPasses` bounds it. With
        `quieterByOutputGain`, a target quieter than threshold 0 gives is found at threshold 0
        with the output gain (-24 to 0 dB) that takes the output down to it. */
    static Result search (double targetLufs, const Pass& pass, int maxPasses = 40, bool quieterByOutputGain = false);

    /** "-8.0 LUFS is out of reach: thresholds -30 to 0 give -19.2 to -12.5 LUFS". */
    static juce::String describeFailure (double targetLufs, const Result& result);

    /** "-14.0 LUFS", or to more decimals, or "-inf LUFS". */
    static juce::String formatLoudness (double lufs, int decimals = 1);
};
