#include "render/delivery/DeliverySearch.h"

#include "render/delivery/ThresholdRootFinder.h"
#include "render/delivery/ThresholdSearch.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace
{
constexpr double lowestGainDb = ThresholdSearch::lowestOutputGainDb;

// The threshold is found to 0.05 dB; the highest that meets the rule is the answer.
ThresholdRootFinder::Goal goalFor (int maxPasses)
{
    ThresholdRootFinder::Goal goal;
    goal.resolution = 5;
    goal.highestUnderSettles = true;
    goal.maxPasses = maxPasses;
    goal.slowStepsBeforeBisection = 3; // a part's Illinois halving needs a step more to pull a stale end
    goal.descents = 6;                 // the ratio may stay flat a few dB below where the guess looked
    return goal;
}

// Met at `step` with an output gain of `gain`, if the gain's range reaches it.
DeliverySearch::Result found (DeliverySearch::Result result, int step, double gain)
{
    if (gain < lowestGainDb)
    {
        result.kind = DeliverySearch::Result::Kind::outOfReach;
        result.needsMoreThanGainRange = true;
        return result;
    }

    result.kind = DeliverySearch::Result::Kind::found;
    result.threshold = ThresholdRootFinder::thresholdAt (step);
    result.outputGainDb = (float) juce::jmin (0.0, gain);
    return result;
}

// Where the probe at `step` expects the rule to be met: the loudness follows the threshold dB for dB
// until the limiter acts, and the peak-to-loudness ratio falls no faster once the output's peak
// (at unity gain) would pass full scale. Both estimates are as high as the crossing can be.
std::optional<int> crossingGuess (int step, double shortOfTarget, double beyondCeiling, double truePeakDb)
{
    constexpr auto perDb = ThresholdRootFinder::stepsPerDb;
    std::optional<int> guess;

    if (shortOfTarget > 0.0)
        guess = step - (int) std::ceil (shortOfTarget * perDb);

    if (beyondCeiling > 0.0 && std::isfinite (truePeakDb))
    {
        const auto limiterActsBelow = step + (int) std::floor (juce::jmin (0.0, truePeakDb) * perDb);
        guess = juce::jmin (guess.value_or (step), limiterActsBelow - (int) std::ceil (beyondCeiling * perDb));
    }

    return guess;
}

// Thresholds an earlier search measured (for a rule aimed a little differently) narrow the bracket
// at no cost.
std::vector<int> recalled (const std::map<int, DeliverySearch::Figures>* memory)
{
    std::vector<int> steps;

    if (memory != nullptr)
        for (const auto& entry : *memory)
            steps.push_back (entry.first);

    return steps;
}
} // namespace

float DeliverySearch::gainUnder (double truePeakDb, double ceilingDb)
{
    if (! std::isfinite (truePeakDb))
        return 0.0f; // silence keeps any ceiling

    return (float) juce::jmin (0.0, ceilingDb - ceilingMargin - truePeakDb);
}

bool DeliverySearch::meets (std::optional<double> targetLufs, std::optional<double> ceilingDb, const Figures& figures,
                            const Windows& windows)
{
    if (targetLufs && ! (std::abs (figures.integratedLufs - *targetLufs) <= ThresholdSearch::deliveryTolerance))
        return false;

    if (windows.maxShortTermLufs && figures.maxShortTermLufs > *windows.maxShortTermLufs)
        return false;

    if (windows.maxMomentaryLufs && figures.maxMomentaryLufs > *windows.maxMomentaryLufs)
        return false;

    return ! ceilingDb || ! (figures.truePeakDb > *ceilingDb);
}

double DeliverySearch::windowExcess (const Figures& figures, double targetLufs, const Windows& windows)
{
    auto excess = -std::numeric_limits<double>::infinity();

    const auto hold = [&] (double loudest, std::optional<double> limit)
    {
        if (limit && std::isfinite (loudest))
            excess = juce::jmax (excess, (loudest - figures.integratedLufs) - (*limit - ceilingMargin - targetLufs));
    };

    hold (figures.maxShortTermLufs, windows.maxShortTermLufs);
    hold (figures.maxMomentaryLufs, windows.maxMomentaryLufs);
    return excess;
}

double DeliverySearch::gainUnderWindows (const Figures& figures, const Windows& windows)
{
    auto gain = 0.0;

    const auto hold = [&] (double loudest, std::optional<double> limit)
    {
        if (limit && std::isfinite (loudest))
            gain = juce::jmin (gain, *limit - ceilingMargin - loudest);
    };

    hold (figures.maxShortTermLufs, windows.maxShortTermLufs);
    hold (figures.maxMomentaryLufs, windows.maxMomentaryLufs);
    return gain;
}

namespace
{
// The search's end: the threshold the finder settled or narrowed on, or the loudest seen under
// the ceiling, `loudestGain` at `loudestStep`, where that is close enough to the target.
DeliverySearch::Result concluded (DeliverySearch::Result result, const ThresholdRootFinder::Outcome& outcome, double target,
                                  std::map<int, DeliverySearch::Figures>& figuresSeen, int loudestStep, double loudestGain)
{
    result.passes = outcome.passes;
    result.orderingHeld = outcome.orderHeld;

    switch (outcome.kind)
    {
        case ThresholdRootFinder::Outcome::Kind::settled:     return found (result, outcome.step, target - figuresSeen[outcome.step].integratedLufs);
        case ThresholdRootFinder::Outcome::Kind::narrowed:    return found (result, outcome.under, target - figuresSeen[outcome.under].integratedLufs);
        case ThresholdRootFinder::Outcome::Kind::unbracketed: break;
        case ThresholdRootFinder::Outcome::Kind::failed:      return result;
    }

    // Short of the target by no more than the delivery's tolerance still meets the rule: the
    // loudest threshold under the ceiling delivers.
    if (result.loudest >= target - ThresholdSearch::deliveryTolerance)
        return found (result, loudestStep, loudestGain);

    result.kind = DeliverySearch::Result::Kind::outOfReach;
    return result;
}
} // namespace

DeliverySearch::Result DeliverySearch::search (double target, double ceiling, const Pass& pass, int maxPasses,
                                               std::map<int, Figures>* memory, const Prefetch& prefetch, const Windows& windows)
{
    Result result;
    const auto allowedRatio = ceiling - ceilingMargin - target; // the largest peak-to-loudness ratio that keeps the ceiling
    std::map<int, Figures> figuresSeen;
    int loudestStep = ThresholdRootFinder::highestStep;
    double loudestGain = 0.0;

    // The distance is the shortfall, positive where the rule cannot be met; its parts, the loudness
    // short of the target and the ratio beyond the ceiling's, are each smooth in the threshold.
    using Probe = ThresholdRootFinder::Probe;
    const auto shortfallOf = [&] (int step, const Figures& figures, Probe::Kind kind)
    {
        figuresSeen[step] = figures;

        if (! std::isfinite (figures.integratedLufs))
            return Probe { kind, std::numeric_limits<double>::infinity(), {}, {} }; // no gated loudness: no gain gives the target

        const auto ratio = std::isfinite (figures.truePeakDb) ? figures.truePeakDb - figures.integratedLufs : -100.0;

        const auto shortOfTarget = target - figures.integratedLufs, beyondCeiling = juce::jmax (ratio - allowedRatio, windowExcess (figures, target, windows));

        // The loudest output this threshold gives under the ceiling, with a gain of 0 dB or less.
        const auto reachable = juce::jmin (figures.integratedLufs, target - beyondCeiling);

        if (reachable > result.loudest)
        {
            result.loudest = reachable;
            result.loudestAt = ThresholdRootFinder::thresholdAt (step);
            loudestStep = step;
            loudestGain = reachable - figures.integratedLufs;
        }

        return Probe { kind, juce::jmax (shortOfTarget, beyondCeiling), { shortOfTarget, beyondCeiling },
                       crossingGuess (step, shortOfTarget, beyondCeiling, figures.truePeakDb) };
    };

    ThresholdRootFinder finder (goalFor (maxPasses), [&] (int step)
    {
        if (memory != nullptr && memory->count (step) > 0)
            return shortfallOf (step, memory->at (step), Probe::Kind::recalled);

        Figures figures;

        if (const auto done = pass (ThresholdRootFinder::thresholdAt (step), figures); done.failed())
        {
            result.kind = Result::Kind::failed;
            result.error = done.getErrorMessage();
            return Probe {};
        }

        if (memory != nullptr)
            (*memory)[step] = figures;

        return shortfallOf (step, figures, Probe::Kind::measured);
    });

    if (prefetch)
        finder.measurePairsWith ([&] (int step, int otherStep)
        {
            prefetch ({ ThresholdRootFinder::thresholdAt (step), ThresholdRootFinder::thresholdAt (otherStep) });
        });

    // The finder runs first: its passes fill in the result and the loudest seen.
    const auto outcome = finder.find (recalled (memory));
    return concluded (result, outcome, target, figuresSeen, loudestStep, loudestGain);
}

DeliverySearch::Plan DeliverySearch::plan (const Rule& rule, const RenderPass& pass, std::map<int, Figures>* memory,
                                           const Prefetch& prefetch)
{
    Plan plan;
    plan.outputGainDb = rule.fixedGainDb.value_or (0.0f);
    const auto failed = [&] (const juce::String& error, bool outOfReach)
    {
        plan.error = error;
        plan.outOfReach = outOfReach;
        return plan;
    };

    // The loudest windows are held as the ceiling is; without a ceiling, no true peak is.
    const auto ceiling = rule.ceilingDb.value_or (std::numeric_limits<double>::infinity());
    const auto anyCeiling = rule.ceilingDb || rule.windows.any();

    if (rule.targetLufs && anyCeiling)
    {
        const auto result = search (*rule.targetLufs, ceiling, [&] (float threshold, Figures& figures)
        {
            return pass (threshold, 0.0f, figures);
        }, 40, memory, prefetch, rule.windows);

        if (result.kind != Result::Kind::found)
            return failed (describeFailure (*rule.targetLufs, ceiling, result, rule.windows), result.kind == Result::Kind::outOfReach);

        plan.threshold = result.threshold;
        plan.outputGainDb = result.outputGainDb;
        plan.gainChosen = true;
    }
    else if (rule.targetLufs)
    {
        const auto result = ThresholdSearch::search (*rule.targetLufs, [&] (float threshold, double& integratedLufs)
        {
            Figures figures;
            const auto done = pass (threshold, plan.outputGainDb, figures);
            integratedLufs = figures.integratedLufs;
            return done;
        }, 40, ! rule.fixedGainDb);

        if (result.kind != ThresholdSearch::Result::Kind::found)
            return failed (ThresholdSearch::describeFailure (*rule.targetLufs, result), result.kind != ThresholdSearch::Result::Kind::failed);

        plan.threshold = result.threshold;

        if (! rule.fixedGainDb)
        {
            plan.outputGainDb = result.outputGainDb;
            plan.gainChosen = result.outputGainDb < 0.0f;
        }
    }
    else if (anyCeiling)
    {
        Figures figures;

        if (const auto done = pass (std::nullopt, 0.0f, figures); done.failed())
            return failed (done.getErrorMessage(), false);

        const auto peakGain = rule.ceilingDb ? gainUnder (figures.truePeakDb, *rule.ceilingDb) : 0.0f;

        if (peakGain < lowestGainDb)
            return failed (formatCeiling (*rule.ceilingDb) + " is out of reach: the true peak is "
                               + juce::String (figures.truePeakDb, 1) + " dBTP, and the output gain lowers it by 24 dB at most", true);

        const auto gain = juce::jmin (peakGain, (float) gainUnderWindows (figures, rule.windows));

        if (gain < lowestGainDb)
            return failed (describeWindows (rule.windows) + " is out of reach: the loudest windows need an output gain below -24 dB", true);

        plan.outputGainDb = gain;
        plan.gainChosen = true;
    }

    plan.ok = true;
    return plan;
}

namespace
{
// The next aim for one figure of the rule. The first correction aims off by the miss: an encoder
// that takes 0.3 LU off is given 0.3 LU more. Later ones follow the slope of what the earlier
// renders read against what they aimed at, since an encoder's overshoot grows as the limiting deepens.
double reaim (double aim, double read, double wanted, std::optional<std::pair<double, double>>& previous)
{
    auto slope = 1.0;

    if (previous && std::abs (aim - previous->first) > 1.0e-6)
        slope = juce::jlimit (0.5, 1.5, (read - previous->second) / (aim - previous->first));

    previous = std::make_pair (aim, read);
    return aim + (wanted - read) / slope;
}
} // namespace

DeliverySearch::Delivery DeliverySearch::deliver (std::optional<double> targetLufs, std::optional<double> ceilingDb,
                                                  const Render& render, int maxRenders, const Windows& windows)
{
    Delivery delivery;
    auto aimLufs = targetLufs;
    auto aimCeiling = ceilingDb;
    std::optional<std::pair<double, double>> lastLoudness, lastPeak; // (aimed, read) of the render before

    for (;;)
    {
        const auto done = render (aimLufs, aimCeiling, delivery.figures);
        ++delivery.renders;

        if (done.failed())
        {
            delivery.kind = Delivery::Kind::failed;
            delivery.error = done.getErrorMessage();
            return delivery;
        }

        const auto& figures = delivery.figures;

        if (meets (targetLufs, ceilingDb, figures, windows))
        {
            delivery.kind = Delivery::Kind::delivered;
            return delivery;
        }

        // No gated loudness: no gain reaches a target. A ceiling alone needs only the true peak. A
        // window over its limit with loudness and peak in place has no aim to correct.
        if (delivery.renders >= maxRenders || (targetLufs && ! std::isfinite (figures.integratedLufs))
            || meets (targetLufs, ceilingDb, figures))
            break;

        if (targetLufs)
            aimLufs = reaim (*aimLufs, figures.integratedLufs, *targetLufs, lastLoudness);

        // A peak over the ceiling is aimed a little under it, so that the next render lands inside.
        if (ceilingDb && figures.truePeakDb > *ceilingDb)
            aimCeiling = reaim (*aimCeiling, figures.truePeakDb, *ceilingDb - reaimMarginDb, lastPeak);
    }

    delivery.kind = Delivery::Kind::outOfReach;
    return delivery;
}

juce::String DeliverySearch::formatCeiling (double db, int decimals)
{
    if (! std::isfinite (db))
        return db < 0.0 ? "-inf dBTP" : "unknown";

    return (db > 0.0 ? "+" : "") + juce::String (db, decimals) + " dBTP";
}

juce::String DeliverySearch::describeWindows (const Windows& windows)
{
    juce::StringArray limits;

    if (windows.maxShortTermLufs)
        limits.add ("short-term max " + ThresholdSearch::formatLoudness (*windows.maxShortTermLufs));

    if (windows.maxMomentaryLufs)
        limits.add ("momentary max " + ThresholdSearch::formatLoudness (*windows.maxMomentaryLufs));

    return limits.joinIntoString (", ");
}

juce::String DeliverySearch::describeFailure (double targetLufs, double ceilingDb, const Result& result, const Windows& windows)
{
    if (result.kind == Result::Kind::failed)
        return result.error;

    juce::StringArray limits;

    if (std::isfinite (ceilingDb))
        limits.add (formatCeiling (ceilingDb));

    if (windows.any())
        limits.add (describeWindows (windows));

    const auto start = ThresholdSearch::formatLoudness (targetLufs) + " is out of reach under " + limits.joinIntoString (" and ") + ": ";

    if (result.needsMoreThanGainRange)
        return start + "it needs an output gain below -24 dB";

    if (! std::isfinite (result.loudest))
        return start + "no threshold from -30 to 0 gives a loudness that can be measured";

    // Two decimals: a loudest of -14.04 must not read as the -14.0 asked for.
    return start + "thresholds -30 to 0 reach " + ThresholdSearch::formatLoudness (result.loudest, 2) + " at most (threshold "
         + juce::String (result.loudestAt, 2) + " dB)";
}
