#include "render/delivery/GainSearch.h"

#include "render/delivery/ThresholdSearch.h"

#include <cmath>
#include <limits>

namespace
{
// The gain closest to 0 dB that keeps the loudest windows under their limits.
double gainUnderWindows (const DeliverySearch::Figures& figures, const DeliverySearch::Windows& windows)
{
    auto gain = 0.0;

    const auto hold = [&] (double loudest, std::optional<double> limit)
    {
        if (limit && std::isfinite (loudest))
            gain = juce::jmin (gain, *limit - DeliverySearch::ceilingMargin - loudest);
    };

    hold (figures.maxShortTermLufs, windows.maxShortTermLufs);
    hold (figures.maxMomentaryLufs, windows.maxMomentaryLufs);
    return gain;
}

// Says why the plan fails; the step that failed has no gain to give.
std::nullopt_t fail (DeliverySearch::Plan& plan, const juce::String& error, bool outOfReach)
{
    plan.error = error;
    plan.outOfReach = outOfReach;
    return std::nullopt;
}

// The highest ceiling under the input's peak at which the loud windows fit: stepped down by what
// they are over, then bisected. Each pass keeps the input's scale. Brings the plan's ceiling down
// to it and gives the gain that then meets the target; none, with the plan's error, where nothing fits.
std::optional<double> gainWithWindowsFitted (const DeliverySearch::Rule& rule, const GainSearch::Pass& pass,
                                             const DeliverySearch::Figures& input, double target, DeliverySearch::Plan& plan)
{
    const auto peak = input.truePeakDb;
    auto fits = std::optional<std::pair<double, DeliverySearch::Figures>>();
    auto over = peak, step = juce::jmax (1.0, DeliverySearch::windowExcess (input, target, rule.windows));
    auto ceiling = peak - step;
    auto excess = 0.0;

    for (int passes = 0; passes < 12 && ceiling >= peak - GainSearch::deepestCeilingDb; ++passes)
    {
        DeliverySearch::Figures limited;

        if (const auto done = pass ((float) ceiling, 0.0f, limited); done.failed())
            return fail (plan, done.getErrorMessage(), false);

        excess = DeliverySearch::windowExcess (limited, target, rule.windows);

        if (excess <= -0.05)
            fits = std::make_pair (ceiling, limited);
        else
            over = ceiling;

        if (fits && over - fits->first < 0.1)
            break;

        ceiling = fits ? (fits->first + over) / 2.0 : ceiling - juce::jmax (1.0, 2.0 * excess);
    }

    if (! fits)
        return fail (plan, ThresholdSearch::formatLoudness (target) + " is out of reach under " + DeliverySearch::describeWindows (rule.windows)
                               + ": with the limiter " + juce::String (GainSearch::deepestCeilingDb, 0) + " dB under the peak the loudest windows are still "
                               + juce::String (juce::jmax (0.0, excess), 1) + " LU over",
                     true);

    const auto gain = target - fits->second.integratedLufs;
    plan.limiterCeilingDb = juce::jmin (*plan.limiterCeilingDb, (float) (fits->first + gain));
    return gain;
}

// Where the limiter will act it takes loudness, and gives back only part of a gain raised: the
// gain is found on measuring passes, cheaper than written renders, by the secant on loudness
// against gain. What is aimed at is then what the samples read, and a codec's miss is its own.
std::optional<double> gainRefinedThroughLimiter (const DeliverySearch::Rule& rule, const GainSearch::Pass& pass,
                                                 const DeliverySearch::Figures& input, double target, double ceiling,
                                                 double gain, DeliverySearch::Plan& plan)
{
    auto previous = std::optional<std::pair<double, double>>(); // gain, loudness read
    auto loudest = -std::numeric_limits<double>::infinity();
    auto met = false;

    for (int passes = 0; passes < GainSearch::maxRefiningPasses && gain <= GainSearch::highestGainDb; ++passes)
    {
        DeliverySearch::Figures limited;

        if (const auto done = pass ((float) ceiling, (float) gain, limited); done.failed())
            return fail (plan, done.getErrorMessage(), false);

        const auto shortfall = target - limited.integratedLufs;
        loudest = juce::jmax (loudest, limited.integratedLufs);

        if (std::abs (shortfall) <= GainSearch::closeEnoughLu || ! std::isfinite (shortfall))
        {
            met = true;
            break;
        }

        // A limiter at work gives back less than the gain raised. The first step takes the
        // loudness it lost as growing with the square of how far the peaks pass the ceiling,
        // from none at the gain that just brings them to it: more peaks reach it, each further.
        const auto freeGain = ceiling - input.truePeakDb;
        const auto slope = juce::jlimit (GainSearch::lowestLoudnessSlope, 1.0,
                                         previous && std::abs (gain - previous->first) > 1.0e-6
                                             ? (limited.integratedLufs - previous->second) / (gain - previous->first)
                                             : 1.0 - 2.0 * shortfall / juce::jmax (1.0e-3, gain - freeGain));
        previous = std::make_pair (gain, limited.integratedLufs);
        gain += shortfall / slope;
    }

    // Past some gain a limiter holds the loudness where it is: what it reached is said.
    if (! met && std::isfinite (loudest) && loudest < target - ThresholdSearch::deliveryTolerance)
        return fail (plan, ThresholdSearch::formatLoudness (target) + " is out of reach under " + DeliverySearch::formatCeiling (rule.ceilingDb.value_or (GainSearch::ceilingWithoutRuleDb))
                               + ": the delivery limiter can reach " + ThresholdSearch::formatLoudness (loudest, 2) + " at most",
                     true);

    return gain;
}

// The gain for a target, from the input's reading and, where the limiter acts, from passes through it.
std::optional<double> gainForTarget (const DeliverySearch::Rule& rule, const GainSearch::Pass& pass,
                                     const DeliverySearch::Figures& input, double target, DeliverySearch::Plan& plan)
{
    const auto gain = target - input.integratedLufs;

    if (rule.windows.any() && DeliverySearch::windowExcess (input, target, rule.windows) > 0.0)
        return gainWithWindowsFitted (rule, pass, input, target, plan);

    if (const auto ceiling = (double) *plan.limiterCeilingDb; input.truePeakDb + gain > ceiling)
        return gainRefinedThroughLimiter (rule, pass, input, target, ceiling, gain, plan);

    return gain;
}

juce::String gainOutOfRange (double target, double gain, float bound, const char* mostOrLeast)
{
    return ThresholdSearch::formatLoudness (target) + " is out of reach: it needs a gain of "
           + juce::String (gain, 1) + " dB, and the delivery engine gives " + juce::String (bound, 0) + " dB " + mostOrLeast;
}
} // namespace

DeliverySearch::Plan GainSearch::plan (const DeliverySearch::Rule& rule, const Pass& pass)
{
    DeliverySearch::Plan plan;
    const auto failed = [&plan] (const juce::String& error, bool outOfReach)
    {
        fail (plan, error, outOfReach);
        return plan;
    };

    const auto ruleCeiling = (float) (rule.ceilingDb.value_or (ceilingWithoutRuleDb) - ceilingMarginDb);
    plan.limiterCeilingDb = rule.fixedCeilingDb.value_or (ruleCeiling);

    if (rule.fixedGainDb)
    {
        plan.outputGainDb = *rule.fixedGainDb;
        plan.ok = true;
        return plan;
    }

    DeliverySearch::Figures input;

    if (const auto done = pass (std::nullopt, 0.0f, input); done.failed())
        return failed (done.getErrorMessage(), false);

    plan.gainChosen = true;

    if (! rule.targetLufs)
    {
        plan.outputGainDb = (float) juce::jmax ((double) lowestGainDb, gainUnderWindows (input, rule.windows));
        plan.ok = true;
        return plan;
    }

    const auto target = *rule.targetLufs;

    if (! std::isfinite (input.integratedLufs))
        return failed (ThresholdSearch::formatLoudness (target) + " is out of reach: the input is too quiet to measure", true);

    const auto gain = gainForTarget (rule, pass, input, target, plan);

    if (! gain)
        return plan;

    if (*gain > highestGainDb)
        return failed (gainOutOfRange (target, *gain, highestGainDb, "at most"), true);

    if (*gain < lowestGainDb)
        return failed (gainOutOfRange (target, *gain, lowestGainDb, "at least"), true);

    plan.outputGainDb = (float) *gain;
    plan.ok = true;
    return plan;
}
