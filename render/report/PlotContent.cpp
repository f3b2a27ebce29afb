/*
 * Turns a render's figures into words and lengths for the picture: how long the time axis is, what
 * the rule asks, and whether the output kept it. ruleText and verdict walk the same optional
 * limits in the same order, and both give an empty string when none is set. verdict compares
 * unrounded figures, rounds only what it prints, and gathers every miss before it answers.
 */
#include "render/report/PlotContent.h"

#include "render/delivery/DeliverySearch.h"
#include "render/delivery/ThresholdSearch.h"
#include "render/loudness/AcxMeter.h"

#include <cmath>

double PlotContent::Part::length() const
{
    // Zero seconds means the length is not known. The blocks then stand in for it: 34 of them give
    // 3.4 s, the last counted as a full one.
    if (seconds > 0.0)
        return seconds;

    return timeline != nullptr ? (double) timeline->blocks.size() * LoudnessTimeline::blockSeconds : 0.0;
}

double PlotContent::totalSeconds() const
{
    auto total = 0.0;

    for (const auto& part : parts)
        total += part.length();

    return total;
}

namespace
{
juce::String shortFigure (double value)
{
    // The zeros go before the point, so "-20.0" becomes "-20." and then "-20"; the point stops the
    // first trim from eating the zero of the 20.
    return juce::String (value, 1).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
}

// Two decimals where one would let a miss read as within the limit.
juce::String missFigure (double value) { return juce::String (value, 2); }
} // namespace

juce::String PlotContent::ruleText() const
{
    juce::StringArray asked;

    if (acx)
    {
        asked.add ("RMS " + shortFigure (AcxMeter::lowestRmsDb) + " to " + shortFigure (AcxMeter::highestRmsDb) + " dB");
        asked.add ("peak at most " + shortFigure (AcxMeter::highestPeakDb) + " dBFS");
        asked.add ("noise floor at most " + shortFigure (AcxMeter::highestNoiseFloorDb) + " dB");
    }

    if (targetLufs)
        asked.add (shortFigure (*targetLufs) + " LUFS");

    if (ceilingDb)
        asked.add ("true peak at most " + DeliverySearch::formatCeiling (*ceilingDb));

    if (maxShortTermLufs)
        asked.add ("short-term at most " + shortFigure (*maxShortTermLufs) + " LUFS");

    if (maxMomentaryLufs)
        asked.add ("momentary at most " + shortFigure (*maxMomentaryLufs) + " LUFS");

    if (asked.isEmpty())
        return {};

    return (ruleName.isNotEmpty() ? ruleName + ": " : juce::String()) + asked.joinIntoString (", ");
}

juce::String PlotContent::verdict (bool brief) const
{
    if (! hasRule())
        return {};

    // Two decimals: a miss by 0.13 LU must not read as one within the 0.1 LU.
    juce::StringArray reasons;
    const auto lufs = output.integratedLufs;
    const auto peak = output.truePeakDb;

    // A level over its limit: "short-term max -10.52 LUFS, 0.48 LU over -11 LUFS", briefly "S 0.48 LU over".
    const auto over = [&] (double value, double limit, const char* name, const char* shortName, const char* unit, const char* step)
    {
        // Negated so that a figure equal to its limit passes, and so does NaN, a figure that was
        // not measured.
        if (! (value > limit))
            return;

        const auto by = missFigure (value - limit) + " " + step + " over";
        reasons.add (brief ? juce::String (shortName) + " " + by
                           : juce::String (name) + " " + missFigure (value) + " " + unit + ", " + by + " " + shortFigure (limit) + " " + unit);
    };

    if (acx)
    {
        const auto rms = output.rmsDb;

        // Unlike the upper limits, this range test counts NaN as a miss: neither comparison holds,
        // and the reason then reads "no level".
        if (! (rms >= AcxMeter::lowestRmsDb && rms <= AcxMeter::highestRmsDb))
        {
            const auto under = ! (rms >= AcxMeter::lowestRmsDb);
            const auto limit = under ? AcxMeter::lowestRmsDb : AcxMeter::highestRmsDb;
            const auto by = std::isfinite (rms) ? missFigure (std::abs (rms - limit)) + " dB " + (under ? "under" : "over") : juce::String ("no level");
            reasons.add (brief ? "RMS " + by : "RMS " + (std::isfinite (rms) ? missFigure (rms) : juce::String ("-inf")) + " dB, " + by + " " + shortFigure (limit) + " dB");
        }

        over (output.samplePeakDb, AcxMeter::highestPeakDb, "peak", "peak", "dBFS", "dB");
        over (output.noiseFloorDb, AcxMeter::highestNoiseFloorDb, "noise floor", "floor", "dB", "dB");
    }

    // A target needs a finite loudness to measure a distance from, so its absence is a miss of its
    // own. Otherwise -13.21 LUFS for a target of -14 gives "0.79 LU over".
    if (targetLufs && ! std::isfinite (lufs))
        reasons.add (brief ? "no loudness" : "loudness " + ThresholdSearch::formatLoudness (lufs) + " for " + ThresholdSearch::formatLoudness (*targetLufs));
    else if (targetLufs && ! (std::abs (lufs - *targetLufs) <= ThresholdSearch::deliveryTolerance))
        reasons.add ((brief ? juce::String() : ThresholdSearch::formatLoudness (lufs, 2) + ", ") + juce::String (std::abs (lufs - *targetLufs), 2)
                     + " LU " + (lufs > *targetLufs ? "over" : "under") + (brief ? juce::String() : " " + ThresholdSearch::formatLoudness (*targetLufs)));

    if (ceilingDb && peak > *ceilingDb)
        reasons.add (brief ? "TP " + juce::String (peak - *ceilingDb, 2) + " dB over"
                           : "true peak " + DeliverySearch::formatCeiling (peak, 2) + " over " + DeliverySearch::formatCeiling (*ceilingDb));

    if (maxShortTermLufs)
        over (output.maxShortTermLufs, *maxShortTermLufs, "short-term max", "S", "LUFS", "LU");

    if (maxMomentaryLufs)
        over (output.maxMomentaryLufs, *maxMomentaryLufs, "momentary max", "M", "LUFS", "LU");

    // The long reasons hold commas themselves, hence the semicolons between them.
    // PlotLayout::drawHeader tests for the leading "misses", so that word must stay first.
    return reasons.isEmpty() ? juce::String ("meets the rule") : "misses: " + reasons.joinIntoString (brief ? ", " : "; ");
}
