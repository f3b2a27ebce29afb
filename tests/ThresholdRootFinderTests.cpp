// The root finder both threshold searches share: a monotone curve, a gated jump the ends do not
// bracket, an order that breaks under it, and what it spends.

#include "render/delivery/ThresholdRootFinder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

namespace
{
using Outcome = ThresholdRootFinder::Outcome;
using Curve = std::function<double (float threshold)>;

// A curve probed through the finder, every probe recorded; `failAt`: the probe (from 1) that fails;
// `recalled`: steps known without a pass.
struct ProbedCurve
{
    explicit ProbedCurve (Curve curveToProbe, int failAtProbe = 0) : curve (std::move (curveToProbe)), failAt (failAtProbe) {}

    Curve curve;
    int failAt = 0;
    std::set<int> recalled;
    std::vector<float> probed;
    bool guessesDbForDb = false; // the highest threshold's probe guesses the curve falls 1 per dB from there

    ThresholdRootFinder::Measure measure()
    {
        return [this] (int step)
        {
            const auto threshold = ThresholdRootFinder::thresholdAt (step);
            probed.push_back (threshold);

            if ((int) probed.size() == failAt)
                return ThresholdRootFinder::Probe {};

            const auto kind = recalled.count (step) > 0 ? ThresholdRootFinder::Probe::Kind::recalled
                                                        : ThresholdRootFinder::Probe::Kind::measured;
            ThresholdRootFinder::Probe probe { kind, curve (threshold), {}, {} };

            if (guessesDbForDb && step == ThresholdRootFinder::highestStep && probe.distance > 0.0)
                probe.crossingGuess = -(int) std::ceil (probe.distance * ThresholdRootFinder::stepsPerDb);

            return probe;
        };
    }
};

ThresholdRootFinder::Goal goalWith (int resolution, std::optional<double> tolerance = {})
{
    ThresholdRootFinder::Goal goal;
    goal.resolution = resolution;
    goal.tolerance = tolerance;
    return goal;
}

// A narrowed bracket's ends, the lower first.
std::pair<int, int> span (const Outcome& outcome)
{
    return { std::min (outcome.under, outcome.over), std::max (outcome.under, outcome.over) };
}

// What every narrowed outcome must be: a bracket across zero, as narrow as asked, on steps that
// were probed, none of them twice.
void expectNarrowedAcrossZero (const Outcome& outcome, const ProbedCurve& probed, int resolution)
{
    ASSERT_EQ (outcome.kind, Outcome::Kind::narrowed);
    EXPECT_LE (std::abs (outcome.over - outcome.under), resolution);
    EXPECT_LE (outcome.atUnder, 0.0);
    EXPECT_GT (outcome.atOver, 0.0);
    EXPECT_EQ (outcome.atUnder, probed.curve (ThresholdRootFinder::thresholdAt (outcome.under)));
    EXPECT_EQ (outcome.atOver, probed.curve (ThresholdRootFinder::thresholdAt (outcome.over)));
    EXPECT_EQ (std::set<float> (probed.probed.begin(), probed.probed.end()).size(), probed.probed.size()) << "a step probed twice";
    EXPECT_EQ (outcome.passes, (int) probed.probed.size());
}

TEST (ThresholdRootFinder, MonotoneCurvesNarrowTheEndsInAFewPasses)
{
    // A bisection of the 3000 steps would take 2 + 12 passes; a steep curve takes about that, the
    // Illinois halving and the bisection on a stall keeping it from taking many more.
    struct Case { const char* name; Curve curve; int resolution; float crossing; int maxPasses; };

    const Case cases[] {
        { "straight", [] (float t) { return 0.4 * (t + 11.37); }, 1, -11.37f, 4 },
        { "bent", [] (float t) { return std::exp ((t + 8.0) / 4.0) - 1.0; }, 1, -8.0f, 11 },
        { "flat over most of the range", [] (float t) { return t > -4.0f ? 3.0 : 3.0 + 0.6 * (t + 4.0); }, 1, -9.0f, 5 },
        { "to 0.05 dB", [] (float t) { return 0.4 * (t + 21.6); }, 5, -21.6f, 4 },
        { "steep near the top", [] (float t) { return std::exp (1.5 * (t + 3.0)) - 1.0; }, 1, -3.0f, 15 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        ProbedCurve probed { testCase.curve };
        ThresholdRootFinder finder (goalWith (testCase.resolution), probed.measure());
        const auto outcome = finder.find();

        expectNarrowedAcrossZero (outcome, probed, testCase.resolution);
        EXPECT_LE (ThresholdRootFinder::thresholdAt (outcome.under), testCase.crossing + 1e-4f);
        EXPECT_GE (ThresholdRootFinder::thresholdAt (outcome.over), testCase.crossing - 1e-4f);
        EXPECT_TRUE (outcome.orderHeld);
        ASSERT_GE (probed.probed.size(), 2u);
        EXPECT_EQ (probed.probed[0], 0.0f) << "the least limiting first";
        EXPECT_EQ (probed.probed[1], -30.0f);
        EXPECT_LE (outcome.passes, testCase.maxPasses);
    }
}

TEST (ThresholdRootFinder, AGuessFromTheHighestStepsDownToTheCrossing)
{
    // A probe at the highest threshold that guesses the crossing is followed down: to the guess, then
    // by the slope the probes show, aiming a little under so that a bracket closes at once. A curve
    // that falls no faster than the guess assumes is narrowed in a few passes and the lowest
    // threshold is never rendered; a curve whose order breaks on the way down still goes to the scan.
    struct Case { const char* name; Curve curve; int resolution; float crossing; int maxPasses; bool orderHolds; };

    const Case cases[] {
        { "dB for dB, as guessed", [] (float t) { return t + 12.34; }, 5, -12.34f, 3, true },
        { "half as steep", [] (float t) { return 0.5 * (t + 16.0); }, 5, -16.0f, 6, true },
        { "flat, then dB for dB", [] (float t) { return t > -6.0f ? 2.0 : 2.0 + (t + 6.0); }, 5, -8.0f, 7, true },
        { "falling faster further down", [] (float t) { return 4.0 + 0.3 * t - 0.02 * t * t; }, 5, -8.5078f, 6, true },
        { "to a tolerance", [] (float t) { return 0.7 * (t + 20.0); }, 1, -20.0f, 4, true },
        // Rising again where the guess lands: a louder passage gated in, say. The scan finds the highest crossing.
        { "the order breaks", [] (float t) { return t > -3.0f ? 3.0 + 0.5 * t : t > -9.0f ? 4.0 : 4.0 + 2.0 * (t + 9.0); }, 5, -11.0f, 30, false },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        ProbedCurve probed { testCase.curve };
        probed.guessesDbForDb = true;
        const auto goal = testCase.resolution == 1 ? goalWith (1, 0.05) : goalWith (testCase.resolution);
        ThresholdRootFinder finder (goal, probed.measure());
        const auto outcome = finder.find();

        if (goal.tolerance)
        {
            ASSERT_EQ (outcome.kind, Outcome::Kind::settled);
            EXPECT_LE (std::abs (testCase.curve (ThresholdRootFinder::thresholdAt (outcome.step))), 0.05);
        }
        else
        {
            expectNarrowedAcrossZero (outcome, probed, testCase.resolution);
            EXPECT_LE (ThresholdRootFinder::thresholdAt (outcome.under), testCase.crossing + 1e-4f);
            EXPECT_GE (ThresholdRootFinder::thresholdAt (outcome.over), testCase.crossing - 1e-4f);
        }

        EXPECT_EQ (outcome.orderHeld, testCase.orderHolds);
        EXPECT_LE (outcome.passes, testCase.maxPasses);

        if (testCase.orderHolds)
        {
            EXPECT_EQ (std::count (probed.probed.begin(), probed.probed.end(), -30.0f), 0) << "the lowest rendered";
        }
    }
}

TEST (ThresholdRootFinder, PartsFollowedAloneNarrowAKinkedMaximumFaster)
{
    // Two straight parts; the distance is their largest. Under zero at the low end the flat part
    // is the largest, so regula falsi on the distance crawls up from there; on the part that
    // crosses, it lands in a pass or two. The answer is the same bracket either way.
    const auto partsAt = [] (float t) { return std::vector<double> { 0.9 * (t + 14.46), -0.7 + 0.02 * (t + 14.46) }; };
    const auto largest = [&] (float t) { const auto parts = partsAt (t); return juce::jmax (parts[0], parts[1]); };

    std::pair<int, int> spans[2];
    int passes[2] {};

    for (const auto withParts : { false, true })
    {
        SCOPED_TRACE (withParts ? "with parts" : "the distance alone");
        ProbedCurve probed { largest };
        auto measure = probed.measure();
        ThresholdRootFinder finder (goalWith (5), [&] (int step)
        {
            auto probe = measure (step);

            if (withParts)
                probe.parts = partsAt (ThresholdRootFinder::thresholdAt (step));

            return probe;
        });

        const auto outcome = finder.find();
        expectNarrowedAcrossZero (outcome, probed, 5);
        EXPECT_TRUE (outcome.orderHeld);
        spans[withParts] = span (outcome);
        passes[withParts] = outcome.passes;
    }

    EXPECT_LE (spans[1].first, -1446);
    EXPECT_GE (spans[1].second, -1446);
    EXPECT_LE (passes[1], 5);
    EXPECT_LT (passes[1], passes[0]);
}

TEST (ThresholdRootFinder, AToleranceStopsAtTheFirstPassCloseEnough)
{
    ProbedCurve probed { [] (float t) { return 0.4 * (t + 11.37); } };
    ThresholdRootFinder finder (goalWith (1, 0.05), probed.measure());
    const auto outcome = finder.find();

    ASSERT_EQ (outcome.kind, Outcome::Kind::settled);
    EXPECT_LE (std::abs (finder.distances().at (outcome.step)), 0.05);
    EXPECT_EQ (ThresholdRootFinder::thresholdAt (outcome.step), probed.probed.back());
    EXPECT_EQ (outcome.step, (int) std::lround (probed.probed.back() * 100.0f)) << "on the 0.01 dB grid";
}

TEST (ThresholdRootFinder, AGatedJumpTheEndsDoNotBracketIsFoundByTheScan)
{
    // Over zero at both ends; a quiet passage crossing a gate dips the curve under zero from -12 to
    // -16, and again, deeper, from -20 to -24. The scan takes the highest crossing.
    ProbedCurve probed { [] (float t) { return t > -12.0f ? 2.0 + 0.1 * t : t > -16.0f ? -1.0 : t > -20.0f ? 3.0 : t > -24.0f ? -5.0 : 3.0; } };
    ThresholdRootFinder finder (goalWith (1), probed.measure());
    const auto outcome = finder.find();

    expectNarrowedAcrossZero (outcome, probed, 1);
    EXPECT_EQ (outcome.under, -1200);
    EXPECT_EQ (outcome.over, -1199);

    // The scan runs down from the top in 2 dB steps until it crosses.
    const std::vector<float> scan { -2.0f, -4.0f, -6.0f, -8.0f, -10.0f, -12.0f };
    ASSERT_GE (probed.probed.size(), 2 + scan.size());
    EXPECT_EQ (std::vector<float> (probed.probed.begin() + 2, probed.probed.begin() + 2 + (long) scan.size()), scan);
}

TEST (ThresholdRootFinder, ABrokenOrderIsNoticedAndStillEndsAcrossZero)
{
    struct Case { const char* name; Curve curve; bool levelEndsBreakOrder; bool orderHolds; };

    const Case cases[] {
        // The ends bracket zero, but a ripple takes the passes between them beyond the ends' values.
        { "rippled", [] (float t) { return 0.5 * (t + 16.0) + 6.0 * std::sin (t * 1.3); }, false, false },
        { "backwards: over below, under above", [] (float t) { return -4.0 - 0.3 * t; }, false, false },
        // Ends that read the same give the order no direction: whether that breaks it is the goal's to say.
        { "level ends, counted against the order", [] (float t) { return std::abs (t + 15.0) < 3.0 ? -1.0 : 2.0; }, true, false },
        { "level ends, not counted", [] (float t) { return std::abs (t + 15.0) < 3.0 ? -1.0 : 2.0; }, false, true },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        ProbedCurve probed { testCase.curve };
        auto goal = goalWith (1);
        goal.levelEndsBreakOrder = testCase.levelEndsBreakOrder;
        ThresholdRootFinder finder (goal, probed.measure());
        const auto outcome = finder.find();

        ASSERT_EQ (outcome.kind, Outcome::Kind::narrowed);
        EXPECT_EQ (outcome.orderHeld, testCase.orderHolds);
        EXPECT_EQ (std::abs (outcome.over - outcome.under), 1);
        EXPECT_LE (outcome.atUnder, 0.0);
        EXPECT_GT (outcome.atOver, 0.0);
        ASSERT_GE (probed.probed.size(), 3u);
        EXPECT_TRUE (std::find (probed.probed.begin(), probed.probed.end(), -2.0f) != probed.probed.end()) << "no scan";
        EXPECT_LE (outcome.passes, 2 + 15 + 12);
    }
}

TEST (ThresholdRootFinder, EndsThatNeverCrossZeroAreUnbracketedAfterTheWholeScan)
{
    for (const auto side : { 1.0, -1.0 })
    {
        ProbedCurve probed { [side] (float t) { return side * (5.0 + 0.1 * t); } };
        ThresholdRootFinder finder (goalWith (1), probed.measure());
        const auto outcome = finder.find();

        EXPECT_EQ (outcome.kind, Outcome::Kind::unbracketed) << side;
        EXPECT_EQ (outcome.passes, 2 + 14) << side;
        EXPECT_EQ (finder.distances().size(), 16u);
    }
}

TEST (ThresholdRootFinder, TheHighestThresholdUnderZeroSettlesWhenTheGoalSaysSo)
{
    // Under zero at the top: a goal met by the least limiting stops there; a crossing is looked for below.
    for (const auto settles : { true, false })
    {
        ProbedCurve probed { [] (float t) { return t > -10.0f ? -1.0 : 1.0; } };
        auto goal = goalWith (1);
        goal.highestUnderSettles = settles;
        ThresholdRootFinder finder (goal, probed.measure());
        const auto outcome = finder.find();

        if (settles)
        {
            EXPECT_EQ (outcome.kind, Outcome::Kind::settled);
            EXPECT_EQ (outcome.step, 0);
            EXPECT_EQ (outcome.passes, 1);
        }
        else
        {
            ASSERT_EQ (outcome.kind, Outcome::Kind::narrowed);
            EXPECT_EQ (span (outcome), std::pair (-1000, -999));
        }
    }
}

TEST (ThresholdRootFinder, PassesAreSpentOnlyWhereAPassIsRun)
{
    const Curve straight = [] (float t) { return 0.4 * (t + 11.37); };

    // A failing probe ends the search at once, and counts.
    for (const auto failAt : { 1, 2, 3 })
    {
        ProbedCurve probed { straight, failAt };
        ThresholdRootFinder finder (goalWith (1), probed.measure());
        const auto outcome = finder.find();
        EXPECT_EQ (outcome.kind, Outcome::Kind::failed) << failAt;
        EXPECT_EQ (outcome.passes, failAt);
        EXPECT_EQ ((int) probed.probed.size(), failAt);
    }

    // The budget stops the narrowing, with the bracket it had.
    ProbedCurve budgeted { [] (float t) { return std::exp ((t + 8.0) / 4.0) - 1.0; } };
    auto goal = goalWith (1);
    goal.maxPasses = 3;
    const auto stopped = ThresholdRootFinder (goal, budgeted.measure()).find();
    EXPECT_EQ (stopped.kind, Outcome::Kind::narrowed);
    EXPECT_EQ (stopped.passes, 3);
    EXPECT_GT (std::abs (stopped.over - stopped.under), 1);
    EXPECT_LE (stopped.atUnder, 0.0);
    EXPECT_GT (stopped.atOver, 0.0);

    // Steps known from an earlier search narrow the bracket for nothing: passes are run only inside
    // the tightest bracket they give (not at the lowest threshold), and only those count.
    const Curve kinked = [] (float t) { return t > -4.0f ? 3.0 : 3.0 + 0.6 * (t + 4.0); };
    ProbedCurve fresh { kinked };
    const auto first = ThresholdRootFinder (goalWith (1), fresh.measure()).find();
    ProbedCurve again { kinked };
    again.recalled = { -2000, -1000, -850, -300 };
    ThresholdRootFinder recalling (goalWith (1), again.measure());
    const auto second = recalling.find ({ again.recalled.begin(), again.recalled.end() });

    ASSERT_EQ (second.kind, Outcome::Kind::narrowed);
    EXPECT_EQ (span (second), std::pair (-900, -899));
    EXPECT_EQ (span (second), span (first));
    int measured = 1; // the highest threshold

    for (size_t i = 1; i < again.probed.size(); ++i)
    {
        const auto step = (int) std::lround (again.probed[i] * 100.0f);

        if (again.recalled.count (step) == 0)
        {
            ++measured;
            EXPECT_GT (step, -1000);
            EXPECT_LT (step, -850);
        }
    }

    EXPECT_EQ (second.passes, measured);
    EXPECT_LT (second.passes, first.passes);

    // Where every step known is over zero for the new aim, the search goes on down from the lowest
    // of them, not from the far end.
    ProbedCurve deeper { [] (float t) { return 0.5 * (t + 12.0); } };
    deeper.recalled = { -1000, -900, 0 };
    ThresholdRootFinder goingOn (goalWith (5), deeper.measure());
    const auto further = goingOn.find ({ -1000, -900, 0 });
    ASSERT_EQ (further.kind, Outcome::Kind::narrowed);
    EXPECT_LE (further.under, -1200);
    EXPECT_GE (further.over, -1200);
    EXPECT_LE (further.over - further.under, 5);
    EXPECT_EQ (std::count (deeper.probed.begin(), deeper.probed.end(), -30.0f), 0);
    EXPECT_LE (further.passes, 2);
}
} // namespace
