#pragma once

#include "render/delivery/DeliverySearch.h"

#include <functional>
#include <optional>
#include <vector>

/** A delivery rule met the delivery engine's way: one gain, then DeliveryLimiter at the ceiling.

    A first pass measures the input as it is (no limiter); the gain is then the target less what
    it read. The limiter takes a little loudness where it acts, which the renders correct
    (DeliverySearch::deliver, a secant on what was aimed against what was read). A ceiling alone
    keeps the loudness (gain 0) and lets the limiter hold the peaks; loudest windows alone are met
    by turning down. Where a target and a window limit conflict, the limiter's ceiling comes down
    under the peaks until the loud passages, brought to the target with the rest, fit under their
    limits: passes at unity gain with the limiter at a ceiling relative to the input, since the
    limiter at ceiling C on the input times gain G is G times the limiter at C - G on the input. */
class GainSearch
{
public:
    /** One pass at `gainDb`, through the delivery limiter at `ceilingDb` or, with none, the gained
        input alone, measured as it would be written. */
    using Pass = std::function<juce::Result (std::optional<float> ceilingDb, float gainDb, DeliverySearch::Figures& figures)>;

    /** A pass made through the limiter: at `ceilingDb` and `gainDb` it read `integratedLufs`. */
    struct LimitedPass
    {
        double ceilingDb = 0.0, gainDb = 0.0, integratedLufs = 0.0;
    };

    /** The gain and the limiter's ceiling for a rule; the plan's threshold stays empty. `known`:
        passes an earlier plan for the same input made through the limiter, at any ceiling, which
        a plan aimed again refines from before it measures anything. `roughly`: the gain only sets
        up the codec's estimate, and the step from the first pass through the limiter will do. */
    static DeliverySearch::Plan plan (const DeliverySearch::Rule& rule, const Pass& pass, const std::vector<LimitedPass>& known = {},
                                      bool roughly = false);

    /** The limiter's ceiling without a rule's: full scale. */
    static constexpr double ceilingWithoutRuleDb = 0.0;

    /** The limiter is set this far under the ceiling; it keeps a margin of its own for the
        meters and the rounding of the samples written. */
    static constexpr double ceilingMarginDb = 0.0;

    /** The gain reaches no further: a target that needs more is out of reach. */
    static constexpr float highestGainDb = 40.0f, lowestGainDb = -60.0f;

    /** Loudness read against gain, through the limiter: 1 where it rests, less as it works. */
    static constexpr double lowestLoudnessSlope = 0.1;

    /** Where the gained input's peaks pass the ceiling, the gain is refined on measuring passes
        through the limiter until one reads within this of the target; the file is then written at
        the secant's next gain, unmeasured: the written file's own measurement checks it. A step
        from a single pass, on a slope guessed, or beyond two on the same side of the target, lands
        within a few hundredths only from nearer. */
    static constexpr double writeWithinLu = 0.5, writeFromOnePassLu = 0.15, writeBeyondPassesLu = 0.25;
    static constexpr double longestUnmeasuredStepDb = 1.0;

    /** A plan only for the codec's estimate steps this far from a pass unmeasured: ordinary material
        needs up to 3 or 4 dB more gain than its loudness says once the limiter acts (a dynamic
        acoustic piece brought up 13 dB onto its plucked attacks). */
    static constexpr double longestRoughStepDb = 6.0;
    static constexpr int maxRefiningPasses = 6;

    /** Loud windows are brought under their limits with a ceiling at most this far under the input's peak. */
    static constexpr double deepestCeilingDb = 30.0;
};
