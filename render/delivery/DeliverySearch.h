#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

/** A delivery rule met by the delivered file: a loudness target, a true-peak ceiling, or both.

    With both, the search finds the highest threshold (the least limiting) at which some output
    gain from -24 to 0 dB makes the output read the target with its true peak at or below the
    ceiling. One pass at a threshold renders at unity gain and measures loudness I and true peak
    P; the gain is then arithmetic, L - I, and it keeps the ceiling when P - I <= C - L. Lowering
    the threshold raises I and lowers the peak-to-loudness ratio P - I, so the shortfall
    max (L - I, (P - I) - (C - L)) falls with the threshold, and the search looks for where it
    reaches 0 (ThresholdRootFinder, which ThresholdSearch shares, with the shortfall as its distance
    and its two halves as its parts). The pass at threshold 0 guesses where: the loudness follows
    the threshold dB for dB until the limiter acts, and the ratio falls no faster once the output's
    peak would pass full scale. The search steps down to the guess and on by the slopes it sees,
    then closes the bracket with regula falsi (Illinois) on the half that crosses: their maximum is
    kinked where one takes over from the other, and regula falsi on it crawls. Where the passes
    break that ordering, a scan down from 0 in steps of 2 dB and bisection within the first
    bracket found. The threshold is found to 0.05 dB: 0.05 dB higher fails the rule.
    Where no threshold reaches the target itself, the loudest seen under the ceiling still
    delivers if it is within the delivery tolerance (0.1 LU) of it.

    Then deliver() renders the file and checks what was written (decoded, for lossy files),
    correcting the gain by what it measured, at most three renders. */
class DeliverySearch
{
public:
    /** What one pass measured, at unity output gain; or what a delivered file measured. */
    struct Figures
    {
        double integratedLufs = 0.0, truePeakDb = 0.0;
        double maxShortTermLufs = -std::numeric_limits<double>::infinity(); // measured where a rule holds them
        double maxMomentaryLufs = -std::numeric_limits<double>::infinity();
    };

    /** The loudest short-term (3 s) and momentary (400 ms) loudness a rule allows. Each moves with
        the output gain as the loudness does, so under a target each is a ratio held as the
        ceiling's is: max short-term - integrated <= limit - target, which falls as limiting deepens. */
    struct Windows
    {
        std::optional<double> maxShortTermLufs, maxMomentaryLufs;

        bool any() const noexcept { return maxShortTermLufs || maxMomentaryLufs; }
    };

    struct Result
    {
        enum class Kind { found, outOfReach, failed };
        Kind kind = Kind::failed;
        float threshold = 0.0f, outputGainDb = 0.0f; // found
        double loudest = -std::numeric_limits<double>::infinity(); // the loudest reachable under the ceiling, of the passes seen
        float loudestAt = 0.0f;                                      // at this threshold
        bool needsMoreThanGainRange = false; // out of reach: met only with a gain below -24 dB
        int passes = 0;
        bool orderingHeld = true;
        juce::String error; // failed: why a pass failed ("interrupted" when cancelled)
    };

    using Pass = std::function<juce::Result (float threshold, Figures& atUnityGain)>;

    /** Renders passes at these thresholds side by side (a pass aimed just under the crossing and
        the one that would close the bracket), ahead of the search's asking for them one at a time,
        which then costs nothing; a pass that fails here is simply asked for again. */
    using Prefetch = std::function<void (const std::vector<float>& thresholds)>;

    /** The highest threshold and the output gain that meet both target and ceiling. `memory`, if
        given, keeps each pass's figures by threshold (in hundredths of a dB) from one search to the
        next: a search for a rule aimed a little differently starts from the tightest bracket they give. */
    static Result search (double targetLufs, double ceilingDb, const Pass& pass, int maxPasses = 40,
                          std::map<int, Figures>* memory = nullptr, const Prefetch& prefetch = {},
                          const Windows& windows = {});

    /** How far the figures' loudest windows, brought to `targetLufs` by the gain, would lie over
        their limits: positive when a limit is broken, -infinity without limits. The search holds it
        in the same part of its distance as the peak's ratio: each falls as limiting deepens, and
        none faster than the peak's, so the crossing the peak's guess gives is still as high as can be. */
    static double windowExcess (const Figures& figures, double targetLufs, const Windows& windows);

    /** The gain closest to 0 dB that keeps a true peak of `truePeakDb` under the ceiling. */
    static float gainUnder (double truePeakDb, double ceilingDb);

    /** The gain closest to 0 dB that keeps the figures' loudest windows under their limits; 0 without limits. */
    static double gainUnderWindows (const Figures& figures, const Windows& windows);

    /** A rule as asked for: what the output must read, and an output gain given by the user. */
    struct Rule
    {
        std::optional<double> targetLufs, ceilingDb;
        std::optional<float> fixedGainDb; // --output-gain: the gain is not chosen
        Windows windows;
        std::optional<float> fixedCeilingDb; // the delivery limiter's ceiling, not chosen: an album's file at the set's
    };

    /** One render at a threshold (none: the settings' own) and output gain, measuring the output's
        integrated loudness and, with a ceiling, its true peak, as it would be written. */
    using RenderPass = std::function<juce::Result (std::optional<float> threshold, float outputGainDb, Figures& figures)>;

    struct Plan
    {
        bool ok = false, outOfReach = false;
        std::optional<float> threshold; // searched; none: the settings' own
        float outputGainDb = 0.0f;
        std::optional<float> limiterCeilingDb; // the delivery engine's limiter; none: the plug-in's engine
        bool gainChosen = false;        // by the renderer, not given
        juce::String error;             // out of reach (one line), or why a pass failed ("interrupted")
    };

    /** The threshold and output gain for a rule. A target alone searches the threshold at the
        given gain, or, with none given, takes a target quieter than threshold 0 gives down with
        the gain; a ceiling alone keeps the settings' threshold and chooses the gain; both search
        for the two together. */
    static Plan plan (const Rule& rule, const RenderPass& pass, std::map<int, Figures>* memory = nullptr,
                      const Prefetch& prefetch = {});

    struct Delivery
    {
        enum class Kind { delivered, outOfReach, failed };
        Kind kind = Kind::failed;
        Figures figures; // of the last render, as written
        int renders = 0;
        juce::String error; // failed: the render's cause
    };

    /** One render of the file, planned for a target and a ceiling aimed at (the rule's, corrected
        by earlier misses), measured as written. */
    using Render = std::function<juce::Result (std::optional<double> aimLufs, std::optional<double> aimCeilingDb, Figures& written)>;

    /** Renders; while what was written misses the rule, renders again aiming off by the miss
        (a file 0.3 LU too quiet is aimed 0.3 LU louder), then by the slope the renders so far show
        between what was aimed at and what was read, at most `maxRenders` times in all. */
    static Delivery deliver (std::optional<double> targetLufs, std::optional<double> ceilingDb, const Render& render,
                             int maxRenders = 3, const Windows& windows = {});

    /** True when the figures meet the rule: the target within 0.1 LU, the true peak at or under the
        ceiling, the loudest windows at or under their limits. */
    static bool meets (std::optional<double> targetLufs, std::optional<double> ceilingDb, const Figures& figures,
                       const Windows& windows = {});

    /** "-8.0 LUFS is out of reach under -1.0 dBTP: thresholds -30 to 0 reach -9.31 LUFS at most (threshold -30.00 dB)". */
    static juce::String describeFailure (double targetLufs, double ceilingDb, const Result& result, const Windows& windows = {});

    /** "short-term max -11.0 LUFS, momentary max -8.0 LUFS", of the limits a rule holds. */
    static juce::String describeWindows (const Windows& windows);

    /** "-1.0 dBTP", or to more decimals. */
    static juce::String formatCeiling (double db, int decimals = 1);

    /** The gain aims this far under the ceiling, so that the rounding of a float gain and of the
        samples never puts the written true peak over it. */
    static constexpr double ceilingMargin = 0.02;

    /** A render aimed again after a peak over the ceiling aims this much under it: a codec's
        peaks move by a few hundredths of a dB from one encoding to the next. */
    static constexpr double reaimMarginDb = 0.1;

    static constexpr double lowestCeilingDb = -9.0, highestCeilingDb = 0.0;
};
