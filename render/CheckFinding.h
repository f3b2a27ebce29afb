#pragma once

#include <juce_core/juce_core.h>

#include <limits>
#include <vector>

/** One rule of a check held against one file's figure: whether the file keeps it, and a line that
    says so in the rule's own terms, the same shape for every rule: the figure, then how far it lies
    from the limit and on which side ("-17.3 LUFS, 1.3 LU under -16 ± 1"; "true peak -0.4 dBTP,
    0.6 dB over -1"). Figures have one decimal (as many as the limit has, if more), and as many more
    as it takes where fewer would make a failing figure read as passing or a passing one as failing:
    -0.96 over a ceiling of -1 reads "-0.96 dBTP, 0.04 dB over -1", never "-1.0 dBTP". */
class CheckFinding
{
public:
    enum class Rule { integratedLoudness, truePeak, maxShortTerm, maxMomentary, rms, samplePeak, noiseFloor, channelLayout };

    Rule rule = Rule::integratedLoudness;
    double value = std::numeric_limits<double>::quiet_NaN(); // the file's figure (channels, for the layout)
    double low = -std::numeric_limits<double>::infinity();   // the allowed range, ends included
    double high = std::numeric_limits<double>::infinity();
    bool passed = false;
    juce::String reason;

    /** A loudness within `tolerance` of `target`. */
    static CheckFinding around (Rule rule, double value, double target, double tolerance);

    /** A level at or under `limit`. */
    static CheckFinding atMost (Rule rule, double value, double limit);

    /** A level from `lowest` to `highest`. */
    static CheckFinding within (Rule rule, double value, double lowest, double highest);

    /** One channel layout for a set: a file of `numChannels`, where `alike` of the set's `setSize`
        readable files have as many; it passes when its layout is the set's majority. */
    static CheckFinding layout (int numChannels, int alike, int setSize);

    /** "integrated_loudness", "true_peak", "max_short_term", "max_momentary", "rms", "sample_peak",
        "noise_floor", "channel_layout": the rule's name in JSON. */
    static const char* nameOf (Rule rule);

    /** "-16", "-1.25": a limit as given, without trailing zeros. */
    static juce::String limitText (double value);

    /** What a check says of a file, one reason after another: what it fails, or, where it passes,
        every figure. */
    static juce::String reasonsOf (const std::vector<CheckFinding>& findings, bool passed);
};
