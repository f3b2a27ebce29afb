#include "render/delivery/GainSearch.h"

#include "render/delivery/ThresholdSearch.h"

#include <cmath>
#include <limits>

namespace
{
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

// A pass through the limiter at one ceiling read at another: the limiter at ceiling C on the input
// times gain G is G times the limiter at C - G on the input, so moving both by d moves the loudness by d.
std::vector<std::pair<double, double>> passesAtCeiling (const std::vector<GainSearch::LimitedPass>& known, double ceiling)
{
    std::vector<std::pair<double, double>> points; // gain, loudness read

    for (const auto& limited : known)
        if (std::isfinite (limited.integratedLufs))
            points.emplace_back (limited.gainDb + ceiling - limited.ceilingDb, limited.integratedLufs + ceiling - limited.ceilingDb);

    return points;
}

// The gain that should read the target, from the pass that read closest to it: the secant through
// it and another, or, with one alone, a slope from how far its peaks passed the ceiling.
// Says how far that pass read from the target that the file may be written at the gain unmeasured.
std::pair<double, double> nextGain (const std::vector<std::pair<double, double>>& points, size_t closest, double target,
                                    const DeliverySearch::Figures& input, double ceiling)
{
    const auto [gain, loudness] = points[closest];
    const auto shortfall = target - loudness;
    auto other = points.size();

    // The partner: the closest on the target's other side, so that the step stays inside what was
    // measured, else the next closest.
    const auto better = [&] (size_t i)
    {
        if (other == points.size())
            return true;

        const auto brackets = [&] (size_t j) { return (target - points[j].second) * shortfall < 0.0; };

        if (brackets (i) != brackets (other))
            return brackets (i);

        return std::abs (target - points[i].second) < std::abs (target - points[other].second);
    };

    for (size_t i = 0; i < points.size(); ++i)
        if (i != closest && std::abs (points[i].first - gain) > 1.0e-6 && better (i))
            other = i;

    // Between two passes the secant lands close; beyond both it falls short as the curve bends.
    if (other < points.size())
    {
        const auto slope = (points[other].second - loudness) / (points[other].first - gain);
        const auto brackets = (target - points[other].second) * shortfall < 0.0;
        return { gain + shortfall / juce::jlimit (GainSearch::lowestLoudnessSlope, 1.0, slope),
                 brackets ? GainSearch::writeWithinLu : GainSearch::writeBeyondPassesLu };
    }

    // A limiter at work gives back less than the gain raised: the loudness it took is taken as
    // growing with the square of how far the peaks pass the ceiling, from none at the gain that
    // just brings them to it. How fast it really grows depends on the material (on speech, with
    // its few high peaks, nearer the fourth power), so a step from one pass is trusted only short.
    const auto taken = input.integratedLufs + gain - loudness;
    const auto slope = 1.0 - 2.0 * taken / juce::jmax (1.0e-3, gain - (ceiling - input.truePeakDb));
    return { gain + shortfall / juce::jlimit (GainSearch::lowestLoudnessSlope, 1.0, slope), GainSearch::writeFromOnePassLu };
}

// Where the limiter will act it takes loudness, and gives back only part of a gain raised: the
// gain is found on measuring passes, cheaper than written renders, by the secant on loudness
// against gain, over the passes any plan for this input made before. Once a pass reads near the
// target, the file is written at the secant's next gain without measuring it: the written file is
// measured anyway, and rendered again only on a miss.
std::optional<double> gainRefinedThroughLimiter (const DeliverySearch::Rule& rule, const GainSearch::Pass& pass,
                                                 const DeliverySearch::Figures& input, double target, double ceiling,
                                                 double gain, const std::vector<GainSearch::LimitedPass>& known,
                                                 bool roughly, DeliverySearch::Plan& plan)
{
    auto points = passesAtCeiling (known, ceiling);
    auto loudest = -std::numeric_limits<double>::infinity();

    for (const auto& point : points)
        loudest = juce::jmax (loudest, point.second);

    for (int passes = 0;; ++passes)
    {
        if (! points.empty())
        {
            auto closest = (size_t) 0;

            for (size_t i = 1; i < points.size(); ++i)
                if (std::abs (target - points[i].second) < std::abs (target - points[closest].second))
                    closest = i;

            const auto [next, writeWithin] = nextGain (points, closest, target, input, ceiling);
            const auto nearEnough = std::abs (target - points[closest].second) <= writeWithin;
            gain = next;

            // The codec's estimate needs a setting near the delivered one, not on it: the step from
            // the first pass through the limiter will do, and the passes that refine the gain are
            // then made for the rule aimed off by the estimate, where they count. A longer step
            // than ordinary limiting takes is measured first.
            if (roughly && std::abs (next - points[closest].first) <= GainSearch::longestRoughStepDb)
                return gain;

            // Where the limiter holds the loudness nearly still, a short way in loudness is a long
            // way in gain, and the slope is no guide that far: measured first.
            if (nearEnough && std::abs (next - points[closest].first) <= GainSearch::longestUnmeasuredStepDb)
                return gain;
        }

        if (passes == GainSearch::maxRefiningPasses || gain > GainSearch::highestGainDb)
            break;

        DeliverySearch::Figures limited;

        if (const auto done = pass ((float) ceiling, (float) gain, limited); done.failed())
            return fail (plan, done.getErrorMessage(), false);

        // No gated loudness through the limiter: no gain reads better, and the render says so.
        if (! std::isfinite (limited.integratedLufs))
            return gain;

        points.emplace_back (gain, limited.integratedLufs);
        loudest = juce::jmax (loudest, limited.integratedLufs);
    }

    // Past some gain a limiter holds the loudness where it is: what it reached is said.
    if (std::isfinite (loudest) && loudest < target - ThresholdSearch::deliveryTolerance)
        return fail (plan, ThresholdSearch::formatLoudness (target) + " is out of reach under " + DeliverySearch::formatCeiling (rule.ceilingDb.value_or (GainSearch::ceilingWithoutRuleDb))
                               + ": the delivery limiter can reach " + ThresholdSearch::formatLoudness (loudest, 2) + " at most",
                     true);

    return gain;
}

// The gain for a target, from the input's reading and, where the limiter acts, from passes through it.
std::optional<double> gainForTarget (const DeliverySearch::Rule& rule, const GainSearch::Pass& pass,
                                     const std::vector<GainSearch::LimitedPass>& known, bool roughly,
                                     const DeliverySearch::Figures& input, double target, DeliverySearch::Plan& plan)
{
    const auto gain = target - input.integratedLufs;

    if (rule.windows.any() && DeliverySearch::windowExcess (input, target, rule.windows) > 0.0)
        return gainWithWindowsFitted (rule, pass, input, target, plan);

    if (const auto ceiling = (double) *plan.limiterCeilingDb; input.truePeakDb + gain > ceiling)
        return gainRefinedThroughLimiter (rule, pass, input, target, ceiling, gain, known, roughly, plan);

    return gain;
}

juce::String gainOutOfRange (double target, double gain, float bound, const char* mostOrLeast)
{
    return ThresholdSearch::formatLoudness (target) + " is out of reach: it needs a gain of "
           + juce::String (gain, 1) + " dB, and the delivery engine gives " + juce::String (bound, 0) + " dB " + mostOrLeast;
}
} // namespace

DeliverySearch::Plan GainSearch::plan (const DeliverySearch::Rule& rule, const Pass& pass, const std::vector<LimitedPass>& known, bool roughly)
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
        plan.outputGainDb = (float) juce::jmax ((double) lowestGainDb, DeliverySearch::gainUnderWindows (input, rule.windows));
        plan.ok = true;
        return plan;
    }

    const auto target = *rule.targetLufs;

    if (! std::isfinite (input.integratedLufs))
        return failed (ThresholdSearch::formatLoudness (target) + " is out of reach: the input is too quiet to measure", true);

    const auto gain = gainForTarget (rule, pass, known, roughly, input, target, plan);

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
