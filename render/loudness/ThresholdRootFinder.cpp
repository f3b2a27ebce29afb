#include "render/loudness/ThresholdRootFinder.h"

#include <cmath>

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

    const auto atLowest = distanceAt (lowestStep);

    if (! atLowest)
        return outcome (Outcome::Kind::failed);

    if (accepts (*atLowest))
        return outcome (Outcome::Kind::settled, lowestStep);

    if (*atLowest <= 0.0 && *atHighest > 0.0)
    {
        const auto bracket = narrowedByRecalled ({ lowestStep, highestStep, *atLowest, *atHighest }, recalledSteps);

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
            step = under + (int) std::lround (offset);
        }

        step = juce::jlimit (juce::jmin (under, over) + 1, juce::jmax (under, over) - 1, step);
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
