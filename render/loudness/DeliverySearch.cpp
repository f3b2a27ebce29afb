/*
 * Finds the limiter threshold and output gain that bring a render to a loudness target, under a
 * true-peak ceiling, or both. plan picks the method for the rule; with both limits it calls
 * search, which renders at trial thresholds through a callback, scores each by its shortfall and
 * closes in on the highest threshold that works. deliver is a loop around whole renders that
 * shifts its aims by what the finished result missed. The optional memory map carries measured
 * figures from one search to the next.
 */
#include "render/loudness/DeliverySearch.h"

#include "render/loudness/ThresholdSearch.h"

#include <cmath>
#include <limits>
#include <map>

namespace
{
// Thresholds in hundredths of a dB, as ThresholdSearch counts them.
constexpr int gridPerDb = 100;
// Whole steps make exact map keys, which floating-point thresholds would not: -12.5 dB is step
// -1250.
constexpr int lowestStep = (int) ThresholdSearch::lowestThreshold * gridPerDb;
constexpr int highestStep = (int) ThresholdSearch::highestThreshold * gridPerDb;
constexpr int scanStep = (int) (ThresholdSearch::scanStepDb * gridPerDb);

// The threshold is found this close: 0.05 dB.
constexpr int resolution = 5;

// Measurements that break the expected order by no more than this, in dB, do not count as
// disorder.
constexpr double orderingSlack = 0.01;
constexpr double lowestGainDb = ThresholdSearch::lowestOutputGainDb;

float thresholdAt (int step) { return (float) step / (float) gridPerDb; }
} // namespace

float DeliverySearch::gainUnder (double truePeakDb, double ceilingDb)
{
    if (! std::isfinite (truePeakDb))
        return 0.0f; // silence keeps any ceiling

    // A gain moves the true peak dB for dB. With a ceiling of -1 and a peak of +0.5 the result is
    // -1.5 less the margin; a peak already low enough gives 0, never a boost.
    return (float) juce::jmin (0.0, ceilingDb - ceilingMargin - truePeakDb);
}

bool DeliverySearch::meets (std::optional<double> targetLufs, std::optional<double> ceilingDb, const Figures& figures)
{
    // Written as a negated "within tolerance" so that a NaN loudness fails the target too.
    if (targetLufs && ! (std::abs (figures.integratedLufs - *targetLufs) <= ThresholdSearch::deliveryTolerance))
        return false;

    return ! ceilingDb || ! (figures.truePeakDb > *ceilingDb);
}

DeliverySearch::Result DeliverySearch::search (double target, double ceiling, const Pass& pass, int maxPasses,
                                               std::map<int, Figures>* memory)
{
    Result result;
    // An output gain shifts loudness and peak alike and leaves their ratio unchanged, so the ratio
    // at 0 dB gain tells whether a threshold can ever serve.
    const auto allowedRatio = ceiling - ceilingMargin - target; // the largest peak-to-loudness ratio that keeps the ceiling
    std::map<int, double> seen;                                 // the shortfall at each threshold measured
    std::map<int, Figures> figuresSeen;

    // The shortfall: positive when the rule cannot be met at this threshold, 0 or less when it can.
    const auto measure = [&] (int step, double& shortfall) -> bool
    {
        // A threshold already scored in this search costs no pass, so the scan can revisit what
        // refine has measured.
        if (const auto known = seen.find (step); known != seen.end())
        {
            shortfall = known->second;
            return true;
        }

        Figures figures;

        // Remembered figures do not count as passes. They hold only for the same audio and
        // settings, rendered at the same gain.
        if (memory != nullptr && memory->count (step) > 0)
        {
            figures = memory->at (step);
        }
        else
        {
            const auto done = pass (thresholdAt (step), figures);
            ++result.passes;

            if (done.failed())
            {
                // Callers return the shared result as soon as measure gives false, so the error
                // must be in it by now.
                result.kind = Result::Kind::failed;
                result.error = done.getErrorMessage();
                return false;
            }

            // The raw figures are kept, not the shortfall, which depends on this search's target
            // and ceiling.
            if (memory != nullptr)
                (*memory)[step] = figures;
        }

        if (! std::isfinite (figures.integratedLufs))
        {
            shortfall = std::numeric_limits<double>::infinity(); // no gated loudness: no gain gives the target
        }
        else
        {
            const auto ratio = std::isfinite (figures.truePeakDb) ? figures.truePeakDb - figures.integratedLufs : -100.0;
            // The worse of two misses: too quiet before any gain, or too peaky. Target -16,
            // allowed ratio 14, measured -14 LUFS and +0.5 dBTP: ratio 14.5, shortfall max (-2,
            // 0.5) = 0.5, and the reachable loudness is -16.5.
            shortfall = juce::jmax (target - figures.integratedLufs, ratio - allowedRatio);

            // The loudest output this threshold gives under the ceiling, with a gain of 0 dB or less.
            const auto reachable = juce::jmin (figures.integratedLufs, target - (ratio - allowedRatio));

            if (reachable > result.loudest)
            {
                result.loudest = reachable;
                result.loudestAt = thresholdAt (step);
            }
        }

        seen[step] = shortfall;
        figuresSeen[step] = figures;
        return true;
    };

    // Turns a measured threshold that meets the rule into the result; the step must have been
    // through measure. Loudness -14 for a target of -16 gives a gain of -2 dB. A gain below the
    // lowest allowed makes it out of reach instead.
    const auto found = [&] (int step)
    {
        const auto& figures = figuresSeen[step];
        const auto gain = target - figures.integratedLufs;

        if (gain < lowestGainDb)
        {
            result.kind = Result::Kind::outOfReach;
            result.needsMoreThanGainRange = true;
            return result;
        }

        result.kind = Result::Kind::found;
        result.threshold = thresholdAt (step);
        result.outputGainDb = (float) juce::jmin (0.0, gain);
        return result;
    };

    // Narrows a bracket: `good` meets the rule, `bad`, a higher threshold, does not. Returns
    // false when the ordering failed and `scanOnDisorder` asks for the scan instead.
    const auto refine = [&] (int good, int bad, double atGood, double atBad, bool trustOrder, bool scanOnDisorder) -> std::optional<Result>
    {
        // The weights steer the interpolation and may be halved; atGood and atBad stay as
        // measured, for the ordering check.
        auto weightGood = atGood, weightBad = atBad;
        int lastMoved = 0; // -1: the good end moved last, +1: the bad end
        int slowSteps = 0;

        while (bad - good > resolution && result.passes < maxPasses)
        {
            const auto width = bad - good;
            // Interpolation needs finite shortfalls and an ordering that holds. After two slow
            // steps one halving takes its place.
            const auto interpolate = trustOrder && slowSteps < 2 && std::isfinite (weightGood) && std::isfinite (weightBad);
            // Good -1200 at -1, bad -800 at +3: a quarter of the 400 steps, so -1100 is tried
            // next.
            auto step = interpolate ? good + (int) std::lround (weightGood / (weightGood - weightBad) * width)
                                    : good + width / 2;

            // Kept strictly between the ends: landing on one would measure nothing new and leave
            // the bracket as it was.
            step = juce::jlimit (good + 1, bad - 1, step);
            double shortfall = 0.0;

            if (! measure (step, shortfall))
                return result;

            // Shortfall should rise with the threshold, so a value between the ends must lie
            // between theirs. If not, the caller scans, or the narrowing goes on by halves.
            if (shortfall > atBad + orderingSlack || shortfall < atGood - orderingSlack)
            {
                result.orderingHeld = false;
                trustOrder = false;

                if (scanOnDisorder)
                    return std::nullopt;
            }

            if (shortfall <= 0.0)
            {
                good = step;
                atGood = weightGood = shortfall;

                // The same end moved twice running: halving the other's weight pulls the next try
                // towards the end that stays put. Weights -0.5 and 3 put it 14 % along, -0.5 and
                // 1.5 put it 25 %.
                if (lastMoved == -1)
                    weightBad *= 0.5;

                lastMoved = -1;
            }
            else
            {
                bad = step;
                atBad = weightBad = shortfall;

                if (lastMoved == 1)
                    weightGood *= 0.5;

                lastMoved = 1;
            }

            // Slow means more than about half the bracket is left: 250 of 400 steps counts, 200
            // does not.
            slowSteps = interpolate && (bad - good) * 2 > width + 1 ? slowSteps + 1 : 0;
        }

        // The good end has always been measured and met the rule, so the answer holds even when
        // the passes ran out before the resolution was reached.
        return found (good);
    };

    double atHighest = 0.0, atLowest = 0.0;

    if (! measure (highestStep, atHighest))
        return result;

    // The top of the range limits least; if it meets the rule, one pass is enough.
    if (atHighest <= 0.0)
        return found (highestStep);

    if (! measure (lowestStep, atLowest))
        return result;

    if (atLowest <= 0.0)
    {
        // Thresholds an earlier search measured (for a rule aimed a little differently) narrow the
        // bracket at no cost: the highest that meets this rule, and the next above it that does not.
        auto good = lowestStep, bad = highestStep;
        auto atGood = atLowest, atBad = atHighest;

        if (memory != nullptr)
        {
            // The map runs in ascending order, so good ends at the highest remembered threshold
            // that meets the rule. Each step is in the map already, so measure renders nothing
            // here.
            for (const auto& [step, figures] : *memory)
            {
                double shortfall = 0.0;

                if (step > good && step < bad && measure (step, shortfall) && shortfall <= 0.0)
                {
                    good = step;
                    atGood = shortfall;
                }
            }

            for (const auto& [step, figures] : *memory)
            {
                double shortfall = 0.0;

                if (step > good && step < bad && measure (step, shortfall) && shortfall > 0.0)
                {
                    bad = step;
                    atBad = shortfall;
                    break;
                }
            }
        }

        // An empty result means disorder: control goes on to the scan below.
        if (auto refined = refine (good, bad, atGood, atBad, true, true))
            return *refined;
    }
    else if (atLowest > atHighest)
    {
        result.orderingHeld = false; // further from the rule with more limiting
    }

    // The ends do not bracket the rule, or a pass contradicted the ordering: scan down from the top.
    auto previous = highestStep;
    auto atPrevious = atHighest;

    // The first threshold that meets the rule on the way down is bracketed by the one before it,
    // which did not. maxPasses is checked in refine alone, so the scan can run to the lowest step.
    for (auto step = highestStep - scanStep;; step -= scanStep)
    {
        step = juce::jmax (step, lowestStep);
        double shortfall = 0.0;

        if (! measure (step, shortfall))
            return result;

        // Without scanOnDisorder refine always returns a value, so the dereference holds.
        if (shortfall <= 0.0)
            return *refine (step, previous, shortfall, atPrevious, result.orderingHeld, false);

        previous = step;
        atPrevious = shortfall;

        if (step == lowestStep)
            break;
    }

    result.kind = Result::Kind::outOfReach;
    return result;
}

// A fixed gain counts only when the rule has no ceiling; with one, the gain is worked out here. A
// rule with neither target nor ceiling succeeds without a pass.
DeliverySearch::Plan DeliverySearch::plan (const Rule& rule, const RenderPass& pass, std::map<int, Figures>* memory)
{
    Plan plan;
    plan.outputGainDb = rule.fixedGainDb.value_or (0.0f);
    const auto failed = [&] (const juce::String& error, bool outOfReach)
    {
        plan.error = error;
        plan.outOfReach = outOfReach;
        return plan;
    };

    if (rule.targetLufs && rule.ceilingDb)
    {
        const auto result = search (*rule.targetLufs, *rule.ceilingDb, [&] (float threshold, Figures& figures)
        {
            // Measured at 0 dB, since search derives the gain from the figures.
            return pass (threshold, 0.0f, figures);
        }, 40, memory);

        if (result.kind != Result::Kind::found)
            return failed (describeFailure (*rule.targetLufs, *rule.ceilingDb, result), result.kind == Result::Kind::outOfReach);

        plan.threshold = result.threshold;
        plan.outputGainDb = result.outputGainDb;
        plan.gainChosen = true;
    }
    else if (rule.targetLufs)
    {
        // Passes run at the fixed gain, or at 0 dB without one; the true peak is measured but not
        // used.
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
    else if (rule.ceilingDb)
    {
        Figures figures;

        // No threshold is chosen for a ceiling alone: one pass shows the peak, and the gain does
        // the rest.
        if (const auto done = pass (std::nullopt, 0.0f, figures); done.failed())
            return failed (done.getErrorMessage(), false);

        const auto gain = gainUnder (figures.truePeakDb, *rule.ceilingDb);

        if (gain < lowestGainDb)
            return failed (formatCeiling (*rule.ceilingDb) + " is out of reach: the true peak is "
                               + juce::String (figures.truePeakDb, 1) + " dBTP, and the output gain lowers it by 24 dB at most", true);

        plan.outputGainDb = gain;
        plan.gainChosen = true;
    }

    plan.ok = true;
    return plan;
}

DeliverySearch::Delivery DeliverySearch::deliver (std::optional<double> targetLufs, std::optional<double> ceilingDb,
                                                  const Render& render, int maxRenders)
{
    Delivery delivery;
    // Only the aims move; each result is judged against the limits first asked for.
    auto aimLufs = targetLufs;
    auto aimCeiling = ceilingDb;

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

        if (meets (targetLufs, ceilingDb, figures))
        {
            delivery.kind = Delivery::Kind::delivered;
            return delivery;
        }

        // A loudness that is not finite gives no miss to correct by, so another render would not
        // help.
        if (delivery.renders >= maxRenders || ! std::isfinite (figures.integratedLufs))
            break;

        // Aim off by the miss: an encoder that takes 0.3 LU off is given 0.3 LU more.
        if (targetLufs)
            *aimLufs += *targetLufs - figures.integratedLufs;

        // The ceiling's aim only goes down: ceiling -1 and peak -0.8 lower it by 0.2, while a peak
        // below the ceiling leaves it alone.
        if (ceilingDb && figures.truePeakDb > *ceilingDb)
            *aimCeiling -= figures.truePeakDb - *ceilingDb;
    }

    // The figures are those of the last render, not of the closest one.
    delivery.kind = Delivery::Kind::outOfReach;
    return delivery;
}

juce::String DeliverySearch::formatCeiling (double db)
{
    // Minus infinity is digital silence; plus infinity and NaN read "unknown".
    if (! std::isfinite (db))
        return db < 0.0 ? "-inf dBTP" : "unknown";

    return (db > 0.0 ? "+" : "") + juce::String (db, 1) + " dBTP";
}

juce::String DeliverySearch::describeFailure (double targetLufs, double ceilingDb, const Result& result)
{
    if (result.kind == Result::Kind::failed)
        return result.error;

    const auto start = ThresholdSearch::formatLoudness (targetLufs) + " is out of reach under " + formatCeiling (ceilingDb) + ": ";

    // Tested before the loudest figure, which is finite in this case and would give the wrong
    // reason.
    if (result.needsMoreThanGainRange)
        return start + "it needs an output gain below -24 dB";

    if (! std::isfinite (result.loudest))
        return start + "no threshold from -30 to 0 gives a loudness that can be measured";

    return start + "thresholds -30 to 0 reach " + ThresholdSearch::formatLoudness (result.loudest) + " at most (threshold "
         + juce::String (result.loudestAt, 2) + " dB)";
}
