/*
 * Judges a measured figure against a limit and words the verdict. around(), atMost() and within()
 * share one course: make() records the range, the unrounded value decides `passed`, NaN ends in a
 * "not measured" failure, and decimalsFor() picks a precision at which the rounded text agrees
 * with the verdict. layout() compares channel counts and builds its own wording. reasonsOf() joins
 * the finished texts.
 */
#include "render/CheckFinding.h"

#include "render/files/ChannelLayout.h"

#include <cmath>

namespace
{
using Rule = CheckFinding::Rule;

struct Terms
{
    const char* label; // before the figure
    const char* unit;  // of the figure
    const char* step;  // of a distance
};

Terms termsOf (Rule rule)
{
    switch (rule)
    {
        case Rule::truePeak:      return { "true peak ", "dBTP", "dB" };
        case Rule::maxShortTerm:  return { "short-term max ", "LUFS", "LU" };
        case Rule::maxMomentary:  return { "momentary max ", "LUFS", "LU" };
        case Rule::rms:           return { "RMS ", "dB", "dB" };
        case Rule::samplePeak:    return { "peak ", "dBFS", "dB" };
        case Rule::noiseFloor:    return { "noise floor ", "dB", "dB" };
        case Rule::integratedLoudness:
        case Rule::channelLayout:
        // The empty label lets integrated loudness stand as a bare figure. layout() does not use
        // these terms, so the channel rule needs no entry of its own.
        default:                  return { "", "LUFS", "LU" };
    }
}

double rounded (double value, int decimals)
{
    // Halves round away from zero: 1.25 at one decimal becomes 12.5, then 13, then 1.3.
    const auto scale = std::pow (10.0, decimals);
    return std::round (value * scale) / scale + 0.0; // + 0.0: no "-0.0"
}

// As many decimals as the limit is given with, at least one: "-1.26 dBTP, 0.01 dB under -1.25".
int decimalsOf (double limit)
{
    // -1.25 prints as "-1.250" and trims to "-1.25", 2 decimals; -14 trims to "-14.", which counts
    // 0 and is raised to 1. Digits past the third are not seen.
    const auto text = juce::String (limit, 3).trimCharactersAtEnd ("0");
    return juce::jmax (1, text.length() - 1 - text.indexOfChar ('.'));
}

// From `fewest`, the fewest decimals at which the figure and its distance read as the verdict does.
template <typename ReadsPassing>
int decimalsFor (bool passed, int fewest, ReadsPassing&& readsPassing)
{
    // For a peak of -0.96 against at most -1, one decimal would read "-1.0", a pass, while the
    // verdict is a failure. Two decimals read "-0.96" and agree, so 2 is returned. If nothing
    // below 6 agrees, 6 is used.
    constexpr int most = 6;

    for (int decimals = fewest; decimals < most; ++decimals)
        if (readsPassing (decimals) == passed)
            return decimals;

    return most;
}

juce::String figure (Rule rule, double value, int decimals)
{
    const auto terms = termsOf (rule);
    const auto number = std::isfinite (value) ? juce::String (rounded (value, decimals), decimals)
                                              : juce::String (value < 0.0 ? "-inf" : "inf");

    // As the summary writes a true peak: over full scale with its sign, which says it would clip.
    const auto sign = rule == Rule::truePeak && rounded (value, decimals) > 0.0 ? "+" : "";
    return juce::String (terms.label) + sign + number + " " + terms.unit;
}

CheckFinding make (Rule rule, double value, double low, double high)
{
    CheckFinding finding;
    finding.rule = rule;
    finding.value = value;
    finding.low = low;
    finding.high = high;
    return finding;
}

juce::String notMeasured (Rule rule)
{
    return (rule == Rule::integratedLoudness ? juce::String ("loudness ") : juce::String (termsOf (rule).label)) + "not measured";
}

// "1.3 LU over", or "over" alone when the figure is infinite.
juce::String distance (Rule rule, double value, double from, int decimals)
{
    // Equality would come out as "under"; around() and atMost() write "at" instead when the
    // rounded distance is zero.
    const auto side = value > from ? " over " : " under ";

    if (! std::isfinite (value))
        return juce::String (side).trimStart();

    return juce::String (rounded (std::abs (value - from), decimals), decimals) + " " + termsOf (rule).step + side;
}
} // namespace

juce::String CheckFinding::limitText (double value)
{
    // Zeros go before the point: "-20.000" becomes "-20." and then "-20". The point stops the
    // first trim from eating the zero of 20.
    return juce::String (value, 3).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
}

CheckFinding CheckFinding::around (Rule rule, double value, double target, double tolerance)
{
    auto finding = make (rule, value, target - tolerance, target + tolerance);
    // The bounds count as passing. A comparison with NaN is false, so an unmeasured value fails
    // without a test of its own.
    finding.passed = std::abs (value - target) <= tolerance;
    const auto range = limitText (target) + " ± " + limitText (tolerance);

    if (std::isnan (value))
    {
        finding.reason = notMeasured (rule) + ", for " + range;
        return finding;
    }

    const auto off = std::abs (value - target);
    // Figure and distance must both agree with the verdict. For -15.46 against -16 ± 0.5, one
    // decimal shows -15.5 and 0.5, which looks like a pass; two show -15.46 and 0.54, a failure.
    const auto decimals = decimalsFor (finding.passed, juce::jmax (decimalsOf (target), decimalsOf (tolerance)), [&] (int d)
    {
        return rounded (off, d) <= tolerance && std::abs (rounded (value, d) - target) <= tolerance;
    });

    finding.reason = figure (rule, value, decimals) + ", "
                   + (std::isfinite (value) && juce::exactlyEqual (rounded (off, decimals), 0.0) ? "at " : distance (rule, value, target, decimals)) + range;
    return finding;
}

CheckFinding CheckFinding::atMost (Rule rule, double value, double limit)
{
    auto finding = make (rule, value, -std::numeric_limits<double>::infinity(), limit);
    finding.passed = value <= limit;

    if (std::isnan (value))
    {
        finding.reason = notMeasured (rule) + ", for at most " + limitText (limit);
        return finding;
    }

    const auto off = std::abs (value - limit);
    // A value over the limit reads as passing only if its figure rounds to the limit or below and
    // its distance to zero. A visible distance already says "over", so no more decimals are needed
    // then.
    const auto decimals = decimalsFor (finding.passed, decimalsOf (limit), [&] (int d)
    {
        return rounded (value, d) <= limit && (value <= limit || juce::exactlyEqual (rounded (off, d), 0.0));
    });

    finding.reason = figure (rule, value, decimals) + ", "
                   + (std::isfinite (value) && juce::exactlyEqual (rounded (off, decimals), 0.0) ? "at " : distance (rule, value, limit, decimals)) + limitText (limit);
    return finding;
}

CheckFinding CheckFinding::within (Rule rule, double value, double lowest, double highest)
{
    auto finding = make (rule, value, lowest, highest);
    finding.passed = value >= lowest && value <= highest;
    const auto range = limitText (lowest) + " to " + limitText (highest);

    if (std::isnan (value))
    {
        finding.reason = notMeasured (rule) + ", for " + range;
        return finding;
    }

    const auto nearest = value < lowest ? lowest : highest;
    // With -23 to -18, a value of -17.96 would show as -18.0 and seem inside, so it is given as
    // -17.96.
    const auto decimals = decimalsFor (finding.passed, juce::jmax (decimalsOf (lowest), decimalsOf (highest)), [&] (int d)
    {
        const auto shown = rounded (value, d);
        return shown >= lowest && shown <= highest;
    });

    finding.reason = figure (rule, value, decimals) + ", "
                   + (finding.passed ? juce::String ("within ") : distance (rule, value, nearest, decimals)) + range;
    return finding;
}

CheckFinding CheckFinding::layout (int numChannels, int alike, int setSize)
{
    const auto name = [] (int channels) { return channels == 1 ? juce::String ("mono") : juce::String ("stereo"); };
    auto finding = make (Rule::channelLayout, (double) numChannels, 1.0, 2.0);
    // A strict majority is needed: with 2 mono and 2 stereo files, 2 * 2 > 4 is false and all four
    // fail. In the failure text, 3 - numChannels turns 1 into 2 and 2 into 1, naming the other
    // layout.
    finding.passed = numChannels <= 2 && 2 * alike > setSize;

    // ACX takes mono or stereo: a surround file fails however many others are like it.
    if (numChannels > 2)
        finding.reason = ChannelLayout::describe (ChannelLayout::usual (numChannels)) + "; ACX takes mono or stereo only";
    else if (finding.passed)
        finding.reason = setSize == 1 ? name (numChannels) : name (numChannels) + ", as " + juce::String (alike) + " of " + juce::String (setSize) + " files";
    else
        finding.reason = name (numChannels) + ", where " + juce::String (setSize - alike) + " of " + juce::String (setSize)
                       + (setSize - alike == 1 ? " files is " : " files are ") + name (3 - numChannels);

    return finding;
}

const char* CheckFinding::nameOf (Rule rule)
{
    // A value with no case of its own is named as integrated loudness, the same fallback termsOf
    // uses.
    switch (rule)
    {
        case Rule::truePeak:      return "true_peak";
        case Rule::maxShortTerm:  return "max_short_term";
        case Rule::maxMomentary:  return "max_momentary";
        case Rule::rms:           return "rms";
        case Rule::samplePeak:    return "sample_peak";
        case Rule::noiseFloor:    return "noise_floor";
        case Rule::channelLayout: return "channel_layout";
        case Rule::integratedLoudness:
        default:                  return "integrated_loudness";
    }
}

juce::String CheckFinding::reasonsOf (const std::vector<CheckFinding>& findings, bool passed)
{
    juce::StringArray reasons;

    // With `passed` set, passing and failing findings are both listed; without it, only failures,
    // so a set without failures gives an empty text.
    for (const auto& finding : findings)
        if (passed || ! finding.passed)
            reasons.add (finding.reason);

    return reasons.joinIntoString ("; ");
}
