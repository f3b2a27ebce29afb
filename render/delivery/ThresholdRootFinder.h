#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

/** Finds where a signed distance, measured at a limiter threshold, reaches zero: the threshold on the
    0.01 dB grid a user can type, from -30 to 0 dB. A distance of 0 or less is under (the goal met,
    or passed); while the passes keep their expected order the distance rises with the threshold.

    The highest threshold is probed first. Where that probe comes with a guess of the crossing, the
    search steps down to it, and on by the slope the last two probes show, aiming a little beyond so
    that a good estimate closes a bracket at once; after a few steps still over zero it turns to the
    lowest threshold. Without a guess the lowest is probed next. When they bracket zero the expected way
    round, regula falsi with the Illinois correction narrows the bracket, a bisection whenever
    that stalls. Where a probe gives the distance's parts (the distance is their largest, each
    smooth on its own), a bracket that only one part crosses is interpolated on that part: the
    largest has a kink where one part takes over from another, at which regula falsi crawls.
    Where the ends do not bracket zero, or a pass contradicts the order, a scan down from the
    highest threshold in steps of 2 dB finds the first, highest, pair either side of zero and
    narrows it, by bisection once the order has failed. A rise that spans 2 dB of threshold is
    seen by the scan, so a jump (a quiet passage crossing a gate) hides no crossing.

    It knows nothing of what is measured: each probe is the caller's, which runs a pass, recalls one
    from an earlier search, or fails. Each step is probed at most once. */
class ThresholdRootFinder
{
public:
    /** Thresholds counted in hundredths of a dB. */
    static constexpr int stepsPerDb = 100;
    static constexpr int lowestStep = -30 * stepsPerDb, highestStep = 0, scanStep = 2 * stepsPerDb;

    /** -1137 gives the float nearest -11.37, the same float a user's "-11.37" parses to. */
    static float thresholdAt (int step);

    struct Probe
    {
        enum class Kind { measured, recalled, failed }; // recalled: known without a pass
        Kind kind = Kind::failed;
        double distance = 0.0;
        std::vector<double> parts; // optional: each rises with the threshold, and the distance is their largest
        std::optional<int> crossingGuess; // optional: the step at which the caller expects zero, from what this probe measured
    };

    using Measure = std::function<Probe (int step)>;

    struct Goal
    {
        int resolution = 1;                  // a bracket this many steps wide is narrow enough
        std::optional<double> tolerance;     // a distance this close to zero ends the search where it is
        bool highestUnderSettles = false;    // the highest threshold under zero is the answer, not only a crossing
        bool levelEndsBreakOrder = false;    // ends that measure the same count against the order
        int maxPasses = 40;                  // narrowing stops when this many passes are spent
        int slowStepsBeforeBisection = 2;    // interpolations in a row that fail to halve the bracket
        int descents = 4;                    // steps down from the highest threshold's guess before the lowest is probed
    };

    struct Outcome
    {
        enum class Kind
        {
            settled,     // at `step`: within the tolerance, or the highest threshold under zero
            narrowed,    // to the bracket `under` (distance 0 or less) to `over`, or the passes ran out
            unbracketed, // no pair of thresholds seen lies either side of zero
            failed       // a probe failed
        };

        Kind kind = Kind::failed;
        int step = 0;
        int under = 0, over = 0;
        double atUnder = 0.0, atOver = 0.0;
        bool orderHeld = true; // false: a pass contradicted it
        int passes = 0;
    };

    ThresholdRootFinder (const Goal& goal, Measure measure);

    /** The distance at a step, probed the first time it is asked for; none when the probe failed. */
    std::optional<double> distanceAt (int step);

    /** The search. `recalledSteps` (ascending) are known without a pass: those inside the ends'
        bracket narrow it before any pass is spent. */
    Outcome find (const std::vector<int>& recalledSteps = {});

    /** Renders two steps at once, ahead of the search's asking for them one at a time (a probe of
        either then costs no time); called where the second is likely to be wanted too. */
    using MeasurePair = std::function<void (int step, int otherStep)>;

    void measurePairsWith (MeasurePair measurePair) { pairMeasure = std::move (measurePair); }

    /** Every distance seen, by step. */
    const std::map<int, double>& distances() const { return seen; }

    int passes() const { return passCount; }

private:
    struct Bracket
    {
        int under, over;
        double atUnder, atOver;
    };

    bool accepts (double distance) const;
    double crossingWithin (const Bracket& bracket, double weightUnder, double weightOver) const;
    Bracket narrowedByRecalled (Bracket bracket, const std::vector<int>& recalledSteps);
    std::optional<Outcome> refine (Bracket bracket, bool trustOrder, bool scanOnDisorder);
    std::optional<Outcome> descendFromWhatIsKnown (const std::vector<int>& recalledSteps, double atHighest);
    std::optional<Outcome> descend (int from, int firstStep, std::optional<int> guess, double atHighest);
    int stepAim() const;
    int nextStepDown (int step, double distance, double slope) const;
    double slopeBetween (int higher, int lower) const;
    double slopeFromGuess (int guess, int step) const;
    std::pair<double, double> crossingPartAt (int higher, int lower) const;
    int closingStep (const Bracket& bracket, int estimate) const;
    void measureTogether (int aimed, int closing, int over);
    Outcome scanDown (double atHighest);
    Outcome outcome (Outcome::Kind kind, int step = 0, const Bracket& bracket = {}) const;

    Goal goal;
    Measure measure;
    MeasurePair pairMeasure;
    std::map<int, double> seen;
    std::map<int, std::vector<double>> partsSeen;
    std::map<int, int> guessesSeen;
    int passCount = 0;
    bool orderHeld = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ThresholdRootFinder)
};
