#include "render/loudness/ThresholdSearch.h"

#include <cmath>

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
} // namespace

ThresholdSearch::Result ThresholdSearch::search (double target, const Pass& pass, int maxPasses)
{
    Result result;

    // Each measurement: the loudness minus the target; positive means too loud.
    const auto measure = [&] (int step, double& difference) -> bool
    {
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
        return true;
    };

    const auto found = [&] (int step, double difference)
    {
        result.kind = Result::Kind::found;
        result.threshold = thresholdAt (step);
        result.loudness = target + difference;
        return result;
    };

    // The ends of the range: the highest threshold gives the quietest output, the lowest the loudest.
    double atHighest = 0.0, atLowest = 0.0;

    if (! measure (highestStep, atHighest))
        return result;

    result.quietest = result.loudest = target + atHighest;

    if (std::abs (atHighest) <= searchTolerance)
        return found (highestStep, atHighest);

    if (! measure (lowestStep, atLowest))
        return result;

    result.loudest = target + atLowest;

    if (std::abs (atLowest) <= searchTolerance)
        return found (lowestStep, atLowest);

    if (! ((atLowest > 0.0 && atHighest < 0.0) || (atLowest < 0.0 && atHighest > 0.0)))
    {
        // Not bracketed: an end that is close enough still delivers; otherwise the target is out of reach.
        const auto nearer = std::abs (atLowest) < std::abs (atHighest) ? lowestStep : highestStep;
        const auto nearest = nearer == lowestStep ? atLowest : atHighest;

        if (std::abs (nearest) <= deliveryTolerance)
            return found (nearer, nearest);

        result.quietest = target + juce::jmin (atLowest, atHighest);
        result.loudest = target + juce::jmax (atLowest, atHighest);
        result.kind = Result::Kind::outOfReach;
        return result;
    }

    // Ends the wrong way round: still a bracket, but the ordering is already broken.
    if (atLowest < atHighest)
        result.orderingHeld = false;

    // The bracket: `loud` is too loud (positive), `quiet` too quiet (negative); normally loud < quiet.
    auto loud = atLowest > 0.0 ? lowestStep : highestStep;
    auto quiet = loud == lowestStep ? highestStep : lowestStep;
    auto atLoud = juce::jmax (atLowest, atHighest), atQuiet = juce::jmin (atLowest, atHighest); // as measured
    auto weightLoud = atLoud, weightQuiet = atQuiet; // as interpolated, with the Illinois halving
    int lastMoved = 0;                               // -1: the loud end moved last, +1: the quiet end
    int slowSteps = 0;

    while (std::abs (quiet - loud) > 1 && result.passes < maxPasses)
    {
        const auto width = std::abs (quiet - loud);
        const auto interpolate = result.orderingHeld && slowSteps < 2 && std::isfinite (weightLoud) && std::isfinite (weightQuiet);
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
            result.orderingHeld = false;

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
}

ThresholdSearch::ThresholdSearch (const LimiterSettings& settingsIn, int blockSizeIn, float outputGainDbIn)
    : settings (settingsIn), blockSize (blockSizeIn), outputGainDb (outputGainDbIn)
{
}

ThresholdSearch::Result ThresholdSearch::find (InputAudio& input, double targetLufs, const std::atomic<bool>& cancel,
                                               const StreamRenderer::Progress& progress, const StreamRenderer::OutputFormat& format) const
{
    return search (targetLufs, [&] (float threshold, double& integratedLufs)
    {
        auto trial = settings;
        trial.threshold = threshold;

        StreamRenderer renderer (trial, blockSize, outputGainDb, StreamRenderer::Measurement::outputIntegrated);
        StreamRenderer::Stats stats;
        const auto rendered = renderer.render (input, nullptr, format, cancel, progress, stats);

        if (rendered.failed())
            return rendered;

        integratedLufs = stats.outputLoudness.integratedLufs;

        if (std::isnan (integratedLufs))
            return juce::Result::fail ("its loudness cannot be measured at " + juce::String (stats.outputSampleRate) + " Hz");

        return juce::Result::ok();
    });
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

    if (result.kind == Result::Kind::outOfReach)
        return target + " is out of reach: thresholds -30 to 0 give "
             + formatLoudness (result.quietest).upToLastOccurrenceOf (" LUFS", false, false) + " to " + formatLoudness (result.loudest);

    if (result.kind == Result::Kind::notReached)
        return target + " cannot be reached within 0.1 LU: the nearest, threshold "
             + juce::String (result.threshold, 2) + " dB, gives " + formatLoudness (result.loudness);

    return result.error;
}
