#include "render/delivery/ThresholdSearch.h"

#include "render/delivery/ThresholdRootFinder.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

static_assert ((int) (ThresholdSearch::lowestThreshold * ThresholdRootFinder::stepsPerDb) == ThresholdRootFinder::lowestStep
               && (int) (ThresholdSearch::highestThreshold * ThresholdRootFinder::stepsPerDb) == ThresholdRootFinder::highestStep
               && (int) (ThresholdSearch::scanStepDb * ThresholdRootFinder::stepsPerDb) == ThresholdRootFinder::scanStep,
               "the search's range is the root finder's");

namespace
{
using Outcome = ThresholdRootFinder::Outcome;

// The distance is how much louder the render must be: 0 or less once it is loud enough. Ends that
// read the same say nothing of the order, so they count against it.
ThresholdRootFinder::Goal goalFor (int maxPasses)
{
    ThresholdRootFinder::Goal goal;
    goal.resolution = 1;
    goal.tolerance = ThresholdSearch::searchTolerance;
    goal.levelEndsBreakOrder = true;
    goal.maxPasses = maxPasses;
    return goal;
}

// `difference`: the loudness found less the target.
ThresholdSearch::Result found (ThresholdSearch::Result result, int step, double target, double difference)
{
    result.kind = ThresholdSearch::Result::Kind::found;
    result.threshold = ThresholdRootFinder::thresholdAt (step);
    result.loudness = target + difference;
    return result;
}

// The end of a narrowed bracket nearer the target, and its distance.
std::pair<int, double> nearerEnd (const Outcome& outcome)
{
    if (std::abs (outcome.atUnder) < std::abs (outcome.atOver))
        return { outcome.under, outcome.atUnder };

    return { outcome.over, outcome.atOver };
}

// Of every threshold seen, the one nearest the target; of equals, the lowest.
std::pair<int, double> nearestSeen (const std::map<int, double>& distances)
{
    auto nearest = distances.begin();

    for (auto it = distances.begin(); it != distances.end(); ++it)
        if (std::abs (it->second) < std::abs (nearest->second))
            nearest = it;

    return *nearest;
}

// What the root finder's outcome means for a loudness target.
ThresholdSearch::Result resultOf (ThresholdSearch::Result result, const Outcome& outcome,
                                  const std::map<int, double>& distances, double target)
{
    result.passes = outcome.passes;
    result.orderingHeld = outcome.orderHeld;

    if (outcome.kind == Outcome::Kind::failed)
        return result;

    if (outcome.kind == Outcome::Kind::settled)
        return found (result, outcome.step, target, -distances.at (outcome.step));

    // Neighbouring thresholds or no passes left (the nearer end), or not bracketed anywhere seen
    // (the nearest threshold): it still delivers if it is close enough.
    const auto [nearer, nearest] = outcome.kind == Outcome::Kind::narrowed ? nearerEnd (outcome) : nearestSeen (distances);

    if (std::abs (nearest) <= ThresholdSearch::deliveryTolerance)
        return found (result, nearer, target, -nearest);

    if (outcome.kind == Outcome::Kind::unbracketed)
    {
        result.kind = ThresholdSearch::Result::Kind::outOfReach;
        return result;
    }

    result.kind = ThresholdSearch::Result::Kind::notReached;
    result.threshold = ThresholdRootFinder::thresholdAt (nearer);
    result.loudness = target + -nearest;
    return result;
}
} // namespace

ThresholdSearch::Result ThresholdSearch::search (double target, const Pass& pass, int maxPasses, bool quieterByOutputGain)
{
    Result result;
    result.quietest = std::numeric_limits<double>::infinity();
    result.loudest = -std::numeric_limits<double>::infinity();

    ThresholdRootFinder finder (goalFor (maxPasses), [&] (int step)
    {
        double loudness = 0.0;

        if (const auto done = pass (ThresholdRootFinder::thresholdAt (step), loudness); done.failed())
        {
            result.kind = Result::Kind::failed;
            result.error = done.getErrorMessage();
            return ThresholdRootFinder::Probe {};
        }

        const auto difference = loudness - target;
        result.quietest = target + juce::jmin (difference, result.quietest - target);
        result.loudest = target + juce::jmax (difference, result.loudest - target);
        // The loudness follows the threshold dB for dB until the limiter acts: the crossing is no higher.
        const auto guess = std::isfinite (loudness) && loudness < target ? std::optional<int> (step - (int) std::ceil ((target - loudness) * ThresholdRootFinder::stepsPerDb))
                                                                          : std::nullopt;
        return ThresholdRootFinder::Probe { ThresholdRootFinder::Probe::Kind::measured, target - loudness, {}, guess };
    });

    const auto atHighest = finder.distanceAt (ThresholdRootFinder::highestStep);
    result.passes = finder.passes();

    if (! atHighest)
        return result;

    // Louder than the target with the least limiting: the output gain takes it down.
    if (quieterByOutputGain && *atHighest < -searchTolerance)
    {
        const auto tooLoudBy = -*atHighest;

        if (tooLoudBy > -lowestOutputGainDb)
        {
            result.kind = Result::Kind::outOfReach;
            result.quieterThanGainReaches = true;
            return result;
        }

        result.outputGainDb = (float) -tooLoudBy;
        return found (result, ThresholdRootFinder::highestStep, target, 0.0);
    }

    const auto outcome = finder.find(); // before `result` is copied: the passes fill it in
    return resultOf (result, outcome, finder.distances(), target);
}

juce::String ThresholdSearch::formatLoudness (double lufs, int decimals)
{
    if (std::isnan (lufs))
        return "unknown";

    if (! std::isfinite (lufs))
        return lufs < 0.0 ? "-inf LUFS" : "inf LUFS";

    return juce::String (lufs, decimals) + " LUFS";
}

juce::String ThresholdSearch::describeFailure (double targetLufs, const Result& result)
{
    const auto target = formatLoudness (targetLufs);

    if (result.kind == Result::Kind::outOfReach && result.quieterThanGainReaches)
        return target + " is out of reach: threshold 0 gives " + formatLoudness (result.loudest)
             + ", and the output gain takes it down by 24 dB at most";

    if (result.kind == Result::Kind::outOfReach)
        return target + " is out of reach: thresholds -30 to 0 give "
             + formatLoudness (result.quietest).upToLastOccurrenceOf (" LUFS", false, false) + " to " + formatLoudness (result.loudest);

    // Two decimals: a miss by 0.13 LU must not read as one within the 0.1 LU.
    if (result.kind == Result::Kind::notReached)
        return target + " cannot be reached within 0.1 LU: the nearest, threshold "
             + juce::String (result.threshold, 2) + " dB, gives " + formatLoudness (result.loudness, 2);

    return result.error;
}
