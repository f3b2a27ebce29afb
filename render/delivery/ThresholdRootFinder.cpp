#include "render/delivery/ThresholdRootFinder.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
// A pass may come out this much beyond its bracket's ends before it counts against the order.
constexpr double orderingSlack = 0.01;
} // namespace

float ThresholdRootFinder::thresholdAt (int step)
{
    return (float) step / (float) stepsPerDb;
}

ThresholdRootFinder::ThresholdRootFinder (const Goal& goalToUse, Measure measureToUse)
    : goal (goalToUse), measure (std::move (measureToUse))
{
}

std::optional<double> ThresholdRootFinder::distanceAt (int step)
{
    if (const auto known = seen.find (step); known != seen.end())
        return known->second;

    const auto probe = measure (step);

    if (probe.kind != Probe::Kind::recalled)
        ++passCount;

    if (probe.kind == Probe::Kind::failed)
        return std::nullopt;

    seen[step] = probe.distance;

    if (! probe.parts.empty())
        partsSeen[step] = probe.parts;

    if (probe.crossingGuess)
        guessesSeen[step] = *probe.crossingGuess;

    return probe.distance;
}

bool ThresholdRootFinder::accepts (double distance) const
{
    return goal.tolerance && std::abs (distance) <= *goal.tolerance;
}

ThresholdRootFinder::Outcome ThresholdRootFinder::outcome (Outcome::Kind kind, int step, const Bracket& bracket) const
{
    Outcome result;
    result.kind = kind;
    result.step = step;
    result.under = bracket.under;
    result.over = bracket.over;
    result.atUnder = bracket.atUnder;
    result.atOver = bracket.atOver;
    result.orderHeld = orderHeld;
    result.passes = passCount;
    return result;
}

ThresholdRootFinder::Outcome ThresholdRootFinder::find (const std::vector<int>& recalledSteps)
{
    // The highest threshold first: it limits least, and of the thresholds that meet a goal the highest is preferred.
    const auto atHighest = distanceAt (highestStep);

    if (! atHighest)
        return outcome (Outcome::Kind::failed);

    if (accepts (*atHighest) || (goal.highestUnderSettles && *atHighest <= 0.0))
        return outcome (Outcome::Kind::settled, highestStep);

    if (auto descended = descendFromWhatIsKnown (recalledSteps, *atHighest))
        return *descended;

    // The steps down, if any, narrow the ends' bracket.
    std::vector<int> known;

    for (const auto& [step, distance] : seen)
        known.push_back (step);

    const auto atLowest = distanceAt (lowestStep);

    if (! atLowest)
        return outcome (Outcome::Kind::failed);

    if (accepts (*atLowest))
        return outcome (Outcome::Kind::settled, lowestStep);

    if (*atLowest <= 0.0 && *atHighest > 0.0)
    {
        const auto bracket = narrowedByRecalled ({ lowestStep, highestStep, *atLowest, *atHighest }, known);

        if (auto refined = refine (bracket, true, true))
            return *refined;
    }
    else if (goal.levelEndsBreakOrder ? ! (*atLowest < *atHighest) : *atLowest > *atHighest)
    {
        orderHeld = false; // further from zero with more limiting
    }

    return scanDown (*atHighest);
}

ThresholdRootFinder::Bracket ThresholdRootFinder::narrowedByRecalled (Bracket bracket, const std::vector<int>& recalledSteps)
{
    // The highest recalled step under zero, then the next above it that is over: at no cost.
    for (const auto step : recalledSteps)
    {
        if (step > bracket.under && step < bracket.over)
        {
            if (const auto distance = distanceAt (step); distance && *distance <= 0.0)
            {
                bracket.under = step;
                bracket.atUnder = *distance;
            }
        }
    }

    for (const auto step : recalledSteps)
    {
        if (step > bracket.under && step < bracket.over)
        {
            if (const auto distance = distanceAt (step); distance && *distance > 0.0)
            {
                bracket.over = step;
                bracket.atOver = *distance;
                break;
            }
        }
    }

    return bracket;
}

// Narrows a bracket whose ends lie either side of zero; they may lie either way round once the order
// has failed. `trustOrder`: interpolate while passes keep to the order; false: bisect. Returns none
// when a pass contradicts the order and `scanOnDisorder` asks for the scan instead.
std::optional<ThresholdRootFinder::Outcome> ThresholdRootFinder::refine (Bracket bracket, bool trustOrder, bool scanOnDisorder)
{
    auto& [under, over, atUnder, atOver] = bracket;
    auto weightUnder = 1.0, weightOver = 1.0; // each end's values scale by these, halved by Illinois
    int lastMoved = 0;                        // -1: the under end moved last, +1: the over end
    int slowSteps = 0;

    while (std::abs (over - under) > goal.resolution && passCount < goal.maxPasses)
    {
        const auto width = std::abs (over - under);
        const auto interpolate = trustOrder && slowSteps < goal.slowStepsBeforeBisection && std::isfinite (atUnder) && std::isfinite (atOver);
        auto step = under + (over - under) / 2;

        if (interpolate)
        {
            const auto offset = crossingWithin (bracket, weightUnder, weightOver);
            step = closingStep (bracket, under + (int) std::lround (offset));
        }

        step = juce::jlimit (juce::jmin (under, over) + 1, juce::jmax (under, over) - 1, step);

        if (interpolate && ! goal.tolerance)
            measureTogether (step, step + (over > under ? goal.resolution : -goal.resolution), over);

        const auto distance = distanceAt (step);

        if (! distance)
            return outcome (Outcome::Kind::failed);

        if (accepts (*distance))
            return outcome (Outcome::Kind::settled, step);

        // Between its bracket's ends, a pass must measure between theirs.
        if (*distance > atOver + orderingSlack || *distance < atUnder - orderingSlack)
        {
            orderHeld = false;
            trustOrder = false;

            if (scanOnDisorder)
                return std::nullopt;
        }

        if (*distance <= 0.0)
        {
            under = step;
            atUnder = *distance;
            weightUnder = 1.0;

            if (lastMoved == -1)
                weightOver *= 0.5; // Illinois: the end that stayed put twice pulls less

            lastMoved = -1;
        }
        else
        {
            over = step;
            atOver = *distance;
            weightOver = 1.0;

            if (lastMoved == 1)
                weightUnder *= 0.5;

            lastMoved = 1;
        }

        // Interpolation that fails to halve the bracket, twice running (or as the goal says), gives way to a bisection.
        slowSteps = interpolate && std::abs (over - under) * 2 > width + 1 ? slowSteps + 1 : 0;
    }

    return outcome (Outcome::Kind::narrowed, 0, bracket);
}

// A probe aimed just under the crossing, and the one a resolution above it that closes the bracket
// if the aim holds: rendered side by side where the caller can, the second then costs no time.
void ThresholdRootFinder::measureTogether (int aimed, int closing, int over)
{
    if (pairMeasure && (closing - aimed) * (over - closing) > 0 && seen.count (aimed) == 0 && seen.count (closing) == 0)
        pairMeasure (aimed, closing);
}

// Where a bracket is to be closed, not a tolerance met, a probe at the estimate itself leaves the far
// end where it was. Aimed a resolution away from the end the estimate lies near, it closes the bracket
// if the estimate holds; otherwise half a resolution beyond the estimate, so that the next can.
int ThresholdRootFinder::closingStep (const Bracket& bracket, int estimate) const
{
    if (goal.tolerance)
        return estimate;

    const auto resolution = goal.resolution, towardsOver = bracket.over > bracket.under ? 1 : -1;

    if (std::abs (estimate - bracket.under) <= resolution)
        return bracket.under + towardsOver * resolution;

    if (std::abs (bracket.over - estimate) <= resolution)
        return bracket.over - towardsOver * resolution;

    return estimate - towardsOver * (resolution / 2);
}

// How far from the under end the distance crosses zero, in steps towards the over end, by regula
// falsi on the ends' values scaled by their Illinois weights. Where a single part crosses between
// the ends, its own crossing: the largest of the parts is kinked where another takes over, which
// would slow regula falsi. Where several cross, their largest, whose blend places the crossing
// better than a part whose slope changes (the peak-to-loudness ratio, flat until the limiter acts).
double ThresholdRootFinder::crossingWithin (const Bracket& bracket, double weightUnder, double weightOver) const
{
    const auto between = [&] (double atUnder, double atOver)
    {
        const auto under = atUnder * weightUnder, over = atOver * weightOver;
        return under / (under - over) * (bracket.over - bracket.under);
    };

    const auto partsUnder = partsSeen.find (bracket.under), partsOver = partsSeen.find (bracket.over);

    if (partsUnder != partsSeen.end() && partsOver != partsSeen.end() && partsUnder->second.size() == partsOver->second.size())
    {
        std::vector<size_t> crossing;

        for (size_t part = 0; part < partsUnder->second.size(); ++part)
            if (partsUnder->second[part] <= 0.0 && partsOver->second[part] > 0.0 && std::isfinite (partsOver->second[part]))
                crossing.push_back (part);

        if (crossing.size() == 1)
            return between (partsUnder->second[crossing[0]], partsOver->second[crossing[0]]);
    }

    return between (bracket.atUnder, bracket.atOver);
}

// Down from a step over zero (the highest threshold, towards the caller's guess of the crossing), then
// on by the slope the last two probes show, each time aiming a little beyond the estimate: a good one
// lands just under and closes a bracket with the probe above it. None when still over after the last step, or at the lowest
// threshold: the ends take over. A probe further from zero than the one above it breaks the order.
std::optional<ThresholdRootFinder::Outcome> ThresholdRootFinder::descendFromWhatIsKnown (const std::vector<int>& recalledSteps, double atHighest)
{
    if (recalledSteps.empty())
    {
        const auto guess = guessesSeen.find (highestStep);

        if (guess == guessesSeen.end() || ! std::isfinite (atHighest))
            return std::nullopt;

        return descend (highestStep, guess->second - stepAim(), guess->second, atHighest);
    }

    // Passes of an earlier search for a rule aimed a little differently: where they bracket zero
    // now, the bracket is narrowed; where none is under, the search goes on down from the lowest of
    // them, by the slope the lowest two show.
    std::vector<std::pair<int, double>> over;
    std::optional<Bracket> bracket;

    for (const auto step : recalledSteps) // ascending
    {
        const auto distance = distanceAt (step);

        if (! distance || ! std::isfinite (*distance))
            return std::nullopt;

        if (*distance <= 0.0)
            bracket = Bracket { step, highestStep, *distance, atHighest };
        else if (bracket && bracket->over == highestStep)
            bracket = Bracket { bracket->under, step, bracket->atUnder, *distance };
        else if (! bracket)
            over.emplace_back (step, *distance);
    }

    if (bracket)
    {
        if (auto refined = refine (*bracket, true, true))
            return refined;

        return scanDown (atHighest);
    }

    if (over.size() < 2 || over[0].first == lowestStep)
        return std::nullopt;

    const auto slope = slopeBetween (over[1].first, over[0].first);

    if (! (slope > 0.0))
        return std::nullopt;

    return descend (over[0].first, nextStepDown (over[0].first, over[0].second, slope), std::nullopt, atHighest);
}

int ThresholdRootFinder::stepAim() const
{
    return goal.tolerance ? 0 : goal.resolution / 2;
}

// From a step over zero, where the distance's slope says it crosses, aimed a little beyond; where
// that is within a resolution, a resolution down, so that landing under closes the bracket.
int ThresholdRootFinder::nextStepDown (int step, double distance, double slope) const
{
    const auto estimate = step - (int) std::ceil (distance / slope);
    return ! goal.tolerance && step - estimate <= goal.resolution ? step - goal.resolution : estimate - stepAim();
}

std::optional<ThresholdRootFinder::Outcome> ThresholdRootFinder::descend (int from, int firstStep, std::optional<int> guess, double atHighest)
{
    auto previous = from;
    auto atPrevious = seen.at (from);
    auto step = firstStep;
    constexpr auto dbForDb = 1.0 / stepsPerDb; // from a guess on, until two probes below the highest tell

    for (int descent = 0; descent < goal.descents && passCount < goal.maxPasses; ++descent)
    {
        step = juce::jlimit (lowestStep, previous - 1, step);
        const auto distance = distanceAt (step);

        if (! distance)
            return outcome (Outcome::Kind::failed);

        if (accepts (*distance))
            return outcome (Outcome::Kind::settled, step);

        if (*distance <= 0.0)
        {
            if (auto refined = refine ({ step, previous, *distance, atPrevious }, true, true))
                return refined;

            return scanDown (atHighest);
        }

        if (! std::isfinite (*distance) || *distance > atPrevious + orderingSlack)
        {
            orderHeld = false;
            return scanDown (atHighest);
        }

        if (step == lowestStep)
            return std::nullopt;

        // Falling at under half a dB per dB, the distance has not started to fall in earnest (the
        // limiter not yet at work on what it measures), and its slope says nothing of what follows:
        // dB for dB again, and where it did not move at all, at least twice as far as the last step.
        const auto slope = guess && previous == from ? slopeFromGuess (*guess, step) : slopeBetween (previous, step);
        auto next = nextStepDown (step, *distance, slope < dbForDb / 2 ? dbForDb : slope);

        if (! (guess && previous == from) && slope < dbForDb / 20)
            next = juce::jmin (next, step - 2 * (previous - step));

        previous = step;
        atPrevious = *distance;
        step = next;
    }

    return std::nullopt;
}

// The first step down, to the guess, assumed the part that crosses there to fall dB for dB from
// where it starts to fall: the guess, moved up by that part's distance at the highest threshold.
// How fast it really fell from there. Without parts the distance fell from the highest threshold.
double ThresholdRootFinder::slopeFromGuess (int guess, int step) const
{
    const auto [atHighest, atStep] = crossingPartAt (highestStep, step);
    const auto fallsFrom = juce::jmin (highestStep, guess + (int) std::ceil (atHighest * stepsPerDb));
    return fallsFrom > step ? (atHighest - atStep) / (fallsFrom - step) : 1.0 / stepsPerDb;
}

// How fast the distance falls per step from `higher` down to `lower`.
double ThresholdRootFinder::slopeBetween (int higher, int lower) const
{
    const auto [atHigher, atLower] = crossingPartAt (higher, lower);
    return (atHigher - atLower) / (higher - lower);
}

// At two steps, the values of the part that is largest at `lower`, where the probes give parts
// (another part's slope says nothing of its crossing); else the distances.
std::pair<double, double> ThresholdRootFinder::crossingPartAt (int higher, int lower) const
{
    const auto partsHigher = partsSeen.find (higher), partsLower = partsSeen.find (lower);

    if (partsHigher != partsSeen.end() && partsLower != partsSeen.end() && partsHigher->second.size() == partsLower->second.size())
    {
        const auto& at = partsLower->second;
        const auto largest = (size_t) std::distance (at.begin(), std::max_element (at.begin(), at.end()));
        return { partsHigher->second[largest], at[largest] };
    }

    return { seen.at (higher), seen.at (lower) };
}

// The ends alone cannot be trusted: down from the highest threshold, the first pair either side of
// zero is narrowed, by bisection where the order has failed.
ThresholdRootFinder::Outcome ThresholdRootFinder::scanDown (double atHighest)
{
    auto previous = highestStep;
    auto atPrevious = atHighest;

    for (auto step = highestStep - scanStep;; step -= scanStep)
    {
        step = juce::jmax (step, lowestStep);
        const auto distance = distanceAt (step);

        if (! distance)
            return outcome (Outcome::Kind::failed);

        if (accepts (*distance))
            return outcome (Outcome::Kind::settled, step);

        if ((*distance <= 0.0) != (atPrevious <= 0.0))
        {
            const auto underIsLower = *distance <= 0.0;
            const Bracket bracket { underIsLower ? step : previous, underIsLower ? previous : step,
                                    juce::jmin (*distance, atPrevious), juce::jmax (*distance, atPrevious) };
            return *refine (bracket, orderHeld, false);
        }

        previous = step;
        atPrevious = *distance;

        if (step == lowestStep)
            break;
    }

    return outcome (Outcome::Kind::unbracketed);
}
