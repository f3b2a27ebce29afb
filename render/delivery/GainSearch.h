#pragma once

#include "render/delivery/DeliverySearch.h"

#include <functional>
#include <optional>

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

    /** The gain and the limiter's ceiling for a rule; the plan's threshold stays empty. */
    static DeliverySearch::Plan plan (const DeliverySearch::Rule& rule, const Pass& pass);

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
        through the limiter until they read within this of the target. */
    static constexpr double closeEnoughLu = 0.05;
    static constexpr int maxRefiningPasses = 6;

    /** Loud windows are brought under their limits with a ceiling at most this far under the input's peak. */
    static constexpr double deepestCeilingDb = 30.0;
};
