#include "render/report/PlotContent.h"

#include "render/delivery/DeliverySearch.h"
#include "render/delivery/ThresholdSearch.h"

#include <cmath>

double PlotContent::Part::length() const
{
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

juce::String PlotContent::ruleText() const
{
    juce::StringArray asked;

    if (targetLufs)
        asked.add (juce::String (*targetLufs, 1).trimCharactersAtEnd ("0").trimCharactersAtEnd (".") + " LUFS");

    if (ceilingDb)
        asked.add ("true peak at most " + DeliverySearch::formatCeiling (*ceilingDb));

    if (asked.isEmpty())
        return {};

    return (ruleName.isNotEmpty() ? ruleName + ": " : juce::String()) + asked.joinIntoString (", ");
}

juce::String PlotContent::verdict (bool brief) const
{
    if (! targetLufs && ! ceilingDb)
        return {};

    const auto lufs = output.integratedLufs;
    const auto peak = output.truePeakDb;

    if (DeliverySearch::meets (targetLufs, ceilingDb, { lufs, peak }))
        return "meets the rule";

    // Two decimals: a miss by 0.13 LU must not read as one within the 0.1 LU.
    juce::StringArray reasons;

    if (targetLufs && ! std::isfinite (lufs))
        reasons.add (brief ? "no loudness" : "loudness " + ThresholdSearch::formatLoudness (lufs) + " for " + ThresholdSearch::formatLoudness (*targetLufs));
    else if (targetLufs && ! (std::abs (lufs - *targetLufs) <= ThresholdSearch::deliveryTolerance))
        reasons.add ((brief ? juce::String() : ThresholdSearch::formatLoudness (lufs, 2) + ", ") + juce::String (std::abs (lufs - *targetLufs), 2)
                     + " LU " + (lufs > *targetLufs ? "over" : "under") + (brief ? juce::String() : " " + ThresholdSearch::formatLoudness (*targetLufs)));

    if (ceilingDb && peak > *ceilingDb)
        reasons.add (brief ? "TP " + juce::String (peak - *ceilingDb, 2) + " dB over"
                           : "true peak " + DeliverySearch::formatCeiling (peak, 2) + " over " + DeliverySearch::formatCeiling (*ceilingDb));

    return "misses: " + reasons.joinIntoString (brief ? ", " : "; ");
}
