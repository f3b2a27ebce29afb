#include "render/loudness/ThresholdSearch.h"

#include <cmath>
#include <limits>
#include <map>

namespace
{
// Thresholds in hundredths of a dB: the grid the result is rounded to. -1137 / 100.0f is the float
// nearest -11.37, the same float a user's "-11.37" parses to.
constexpr int gridPerDb = 100;
constexpr int lowestStep = (int) ThresholdSearch::lowestThreshold * gridPerDb;
constexpr int highestStep = (int) ThresholdSearch::highestThreshold * gridPerDb;

float thresholdAt (int step) { return (float) step / (float) gridPerDb; }

// A pass may come out this much beyond its bracket's ends before it counts against the ordering.
constexpr double orderingSlack = 0.01;

constexpr int scanStep = (int) (ThresholdSearch::scanStepDb * gridPerDb);
} // namespace

ThresholdSearch::Result ThresholdSearch::search (double target, const Pass& pass, int maxPasses, bool quieterByOutputGain)
{
    Result result;
    std::map<int, double> seen; // each threshold measured: the loudness minus the target; positive means too loud

    const auto measure = [&] (int step, double& difference) -> bool
    {
        if (const auto known = seen.find (step); known != seen.end())
        {
            difference = known->second;
            return true;
        }

        double loudness = 0.0;
        const auto done = pass (thresholdAt (step), loudness);
        ++result.passes;

        if (done.failed())
        {
            result.kind = Result::Kind::failed;
            result.error = done.getErrorMessage();
            return false;
        }

        difference = loudness - target;
        seen[step] = difference;
        result.quietest = target + juce::jmin (difference, result.quietest - target);
        result.loudest = target + juce::jmax (difference, result.loudest - target);
        return true;
    };

    const auto found = [&] (int step, double difference)
    {
        result.kind = Result::Kind::found;
        result.threshold = thresholdAt (step);
        result.loudness = target + difference;
        return result;
    };

    result.quietest = std::numeric_limits<double>::infinity();
    result.loudest = -std::numeric_limits<double>::infinity();

    // The highest threshold first: it limits least, and among thresholds that meet the target the highest is preferred.
    double atHighest = 0.0, atLowest = 0.0;

    if (! measure (highestStep, atHighest))
        return result;

    if (std::abs (atHighest) <= searchTolerance)
        return found (highestStep, atHighest);

    // Louder than the target with the least limiting: the output gain takes it down.
    if (quieterByOutputGain && atHighest > 0.0)
    {
        if (atHighest > -lowestOutputGainDb)
        {
            result.kind = Result::Kind::outOfReach;
            result.quieterThanGainReaches = true;
            return result;
        }

        result.outputGainDb = (float) -atHighest;
        return found (highestStep, 0.0);
    }

    if (! measure (lowestStep, atLowest))
        return result;

    if (std::abs (atLowest) <= searchTolerance)
        return found (lowestStep, atLowest);

    // Within a bracket whose ends lie either side of the target, narrows it to the target.
    // `trustOrder`: interpolate while passes keep to the ordering; false: bisect. Returns false
    // when the ordering failed and `scanOnDisorder` asks for the scan instead.
    const auto refine = [&] (int loud, int quiet, double atLoud, double atQuiet, bool trustOrder, bool scanOnDisorder,
                             bool& wantsScan) -> Result
    {
        auto weightLoud = atLoud, weightQuiet = atQuiet; // as interpolated, with the Illinois halving
        int lastMoved = 0;                               // -1: the loud end moved last, +1: the quiet end
        int slowSteps = 0;

        while (std::abs (quiet - loud) > 1 && result.passes < maxPasses)
        {
            const auto width = std::abs (quiet - loud);
            const auto interpolate = trustOrder && slowSteps < 2 && std::isfinite (weightLoud) && std::isfinite (weightQuiet);
            auto step = interpolate ? loud + (int) std::lround (weightLoud / (weightLoud - weightQuiet) * (quiet - loud))
                                    : loud + (quiet - loud) / 2;

            step = juce::jlimit (juce::jmin (loud, quiet) + 1, juce::jmax (loud, quiet) - 1, step);

            double difference = 0.0;

            if (! measure (step, difference))
                return result;

            if (std::abs (difference) <= searchTolerance)
                return found (step, difference);

            // Between its bracket's ends, a pass must measure between theirs.
            if (difference > atLoud + orderingSlack || difference < atQuiet - orderingSlack)
            {
                result.orderingHeld = false;
                trustOrder = false;

                if (scanOnDisorder)
                {
                    wantsScan = true;
                    return result;
                }
            }

            if (difference > 0.0)
            {
                loud = step;
                atLoud = weightLoud = difference;

                if (lastMoved == -1)
                    weightQuiet *= 0.5; // Illinois: the end that stayed put twice pulls less

                lastMoved = -1;
            }
            else
            {
                quiet = step;
                atQuiet = weightQuiet = difference;

                if (lastMoved == 1)
                    weightLoud *= 0.5;

                lastMoved = 1;
            }

            // Interpolation that fails to halve the bracket twice running gives way to a bisection.
            slowSteps = interpolate && std::abs (quiet - loud) * 2 > width + 1 ? slowSteps + 1 : 0;
        }

        // Neighbouring thresholds, or no passes left: the nearer end, if it is near enough.
        const auto nearer = std::abs (atLoud) < std::abs (atQuiet) ? loud : quiet;
        const auto nearest = nearer == loud ? atLoud : atQuiet;

        if (std::abs (nearest) <= deliveryTolerance)
            return found (nearer, nearest);

        result.kind = Result::Kind::notReached;
        result.threshold = thresholdAt (nearer);
        result.loudness = target + nearest;
        return result;
    };

    // The usual case: the ends bracket the target the expected way round.
    if (atLowest > 0.0 && atHighest < 0.0)
    {
        auto wantsScan = false;
        const auto refined = refine (lowestStep, highestStep, atLowest, atHighest, true, true, wantsScan);

        if (! wantsScan)
            return refined;
    }
    else
    {
        result.orderingHeld = atLowest > atHighest;
    }

    // The ends alone cannot be trusted: loudness jumps as quiet passages cross the relative gate.
    // Down from the highest threshold in steps of `scanStepDb`, the first pair that brackets the
    // target is narrowed, by bisection where the ordering has failed.
    auto previous = highestStep;
    auto atPrevious = atHighest;

    for (auto step = highestStep - scanStep; ; step -= scanStep)
    {
        step = juce::jmax (step, lowestStep);
        double difference = 0.0;

        if (! measure (step, difference))
            return result;

        if (std::abs (difference) <= searchTolerance)
            return found (step, difference);

        if ((difference > 0.0) != (atPrevious > 0.0))
        {
            auto wantsScan = false;
            const auto loudIsLower = difference > 0.0;
            return refine (loudIsLower ? step : previous, loudIsLower ? previous : step,
                           juce::jmax (difference, atPrevious), juce::jmin (difference, atPrevious),
                           result.orderingHeld, false, wantsScan);
        }

        previous = step;
        atPrevious = difference;

        if (step == lowestStep)
            break;
    }

    // Not bracketed anywhere seen: the nearest threshold still delivers if it is close enough.
    auto nearest = seen.begin();

    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (std::abs (it->second) < std::abs (nearest->second))
            nearest = it;

    if (std::abs (nearest->second) <= deliveryTolerance)
        return found (nearest->first, nearest->second);

    result.kind = Result::Kind::outOfReach;
    return result;
}

juce::String ThresholdSearch::formatLoudness (double lufs)
{
    if (std::isnan (lufs))
        return "unknown";

    if (! std::isfinite (lufs))
        return lufs < 0.0 ? "-inf LUFS" : "inf LUFS";

    return juce::String (lufs, 1) + " LUFS";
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

    if (result.kind == Result::Kind::notReached)
        return target + " cannot be reached within 0.1 LU: the nearest, threshold "
             + juce::String (result.threshold, 2) + " dB, gives " + formatLoudness (result.loudness);

    return result.error;
}
