// The delivery engine's gain search on a model limiter: where the written file lands against the
// target, how many passes the plan measures, and what a plan aimed again takes from the passes before.

#include "render/delivery/GainSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
// An input read -24 LUFS with a true peak of -6 dBTP. Through the limiter at ceiling C with gain G
// the peaks pass it by x = G - (C + 6) dB, and each dB more of gain gives back 1 - r (x) LU, where
// the share r held by the limiter grows from none at x = 0 towards all: r = x^p / (x^p + half^p),
// half of it at `half`. A low power where many peaks reach the ceiling at once (a dense mix), a
// high one where a few stand far above the rest (speech). Scale-free, as the limiter is: only C - G counts.
struct ModelLimiter
{
    double power = 2.0, half = 6.0;
    static constexpr double inputLufs = -24.0, inputPeakDb = -6.0;

    double loudness (double ceiling, double gain) const
    {
        const auto over = juce::jmax (0.0, gain - (ceiling - inputPeakDb));
        constexpr int steps = 400;
        auto taken = 0.0;

        for (int i = 0; i < steps; ++i)
        {
            const auto x = std::pow ((i + 0.5) * over / steps, power);
            taken += x / (x + std::pow (half, power)) * over / steps;
        }

        return inputLufs + gain - taken;
    }

    // Measures as DeliveryPlanner does: the unlimited pass gives the input's figures.
    GainSearch::Pass pass (std::vector<GainSearch::LimitedPass>& made) const
    {
        return [this, &made] (std::optional<float> ceilingDb, float gainDb, DeliverySearch::Figures& figures)
        {
            if (! ceilingDb)
            {
                figures = { inputLufs + gainDb, inputPeakDb + gainDb };
                return juce::Result::ok();
            }

            figures = { loudness (*ceilingDb, gainDb), *ceilingDb };
            made.push_back ({ *ceilingDb, gainDb, figures.integratedLufs });
            return juce::Result::ok();
        };
    }
};

DeliverySearch::Rule ruleFor (double target, double ceiling)
{
    DeliverySearch::Rule rule;
    rule.targetLufs = target;
    rule.ceilingDb = ceiling;
    return rule;
}
} // namespace

TEST (GainSearch, TheWrittenGainLandsOnTheTargetWithinAFewHundredths)
{
    // The plan's gain is written unmeasured: what the model reads at it is what the file would.
    // Ordinary limiting takes two passes through the limiter (four in all with the input's and the write).
    struct Case { const char* material; double power, half, target; int mostPasses; };
    const Case cases[] {
        { "dense, a little limiting", 1.0, 8.0, -16.0, 2 },
        { "dense, a few dB", 1.0, 8.0, -13.0, 2 },
        { "speech, a little limiting", 3.0, 7.5, -14.0, 2 },
        { "speech pushed 2 LU further", 3.0, 7.5, -12.0, 3 },
        { "in between", 2.0, 6.0, -14.0, 2 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.material);
        const ModelLimiter limiter { testCase.power, testCase.half };
        std::vector<GainSearch::LimitedPass> made;
        const auto plan = GainSearch::plan (ruleFor (testCase.target, -1.0), limiter.pass (made));

        ASSERT_TRUE (plan.ok) << plan.error;
        ASSERT_TRUE (plan.limiterCeilingDb.has_value());
        ASSERT_FALSE (made.empty()) << "the limiter acts: its loss is measured";
        EXPECT_NEAR (limiter.loudness (*plan.limiterCeilingDb, plan.outputGainDb), testCase.target, 0.03);
        EXPECT_LE ((int) made.size(), testCase.mostPasses);
    }
}

TEST (GainSearch, APlanAimedAgainAtAnotherCeilingStartsFromThePassesBefore)
{
    // The codec's estimate moves the aim a few tenths and the ceiling down: the passes made for the
    // first plan, read at the new ceiling, leave at most one pass to make.
    const ModelLimiter limiter { 2.0, 6.0 };
    std::vector<GainSearch::LimitedPass> made;
    const auto first = GainSearch::plan (ruleFor (-14.0, -1.0), limiter.pass (made));
    ASSERT_TRUE (first.ok) << first.error;

    const auto known = made;
    made.clear();
    const auto aimedAgain = GainSearch::plan (ruleFor (-13.8, -1.4), limiter.pass (made), known);

    ASSERT_TRUE (aimedAgain.ok) << aimedAgain.error;
    EXPECT_FLOAT_EQ (*aimedAgain.limiterCeilingDb, -1.4f);
    EXPECT_NEAR (limiter.loudness (-1.4, aimedAgain.outputGainDb), -13.8, 0.03);
    EXPECT_LE ((int) made.size(), 1);

    // Without them the same plan measures from scratch.
    made.clear();
    GainSearch::plan (ruleFor (-13.8, -1.4), limiter.pass (made));
    EXPECT_GT ((int) made.size(), 1);
}

TEST (GainSearch, ALossyDeliveryRefinesOnlyForTheRuleAimedOffByTheCodec)
{
    // The plan for the codec's estimate stops at the step from its first pass through the limiter;
    // the plan aimed off by the estimate (an MP3's quieter loudness and a little lower ceiling, an
    // Opus's overshoot taking the ceiling a dB down) then needs no more passes through the limiter
    // than a lossless delivery of the aimed rule would make from scratch.
    struct Case { const char* codec; double power, half, loudnessOff, ceilingOff; };
    const Case cases[] {
        { "MP3 on a dense mix", 1.0, 8.0, -0.27, 0.3 },
        { "MP3 on speech", 3.0, 7.5, -0.27, 0.3 },
        { "Opus on a dense mix", 1.0, 8.0, 0.05, 1.0 },
        { "Opus between", 2.0, 6.0, 0.0, 0.8 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.codec);
        const ModelLimiter limiter { testCase.power, testCase.half };
        std::vector<GainSearch::LimitedPass> made;
        const auto rough = GainSearch::plan (ruleFor (-14.0, -1.0), limiter.pass (made), {}, true);
        ASSERT_TRUE (rough.ok) << rough.error;
        EXPECT_EQ ((int) made.size(), 1) << "the estimate's setting comes from the first pass";

        const auto target = -14.0 - testCase.loudnessOff, ceiling = -1.0 - testCase.ceilingOff;
        const auto known = made;
        const auto aimed = GainSearch::plan (ruleFor (target, ceiling), limiter.pass (made), known);
        ASSERT_TRUE (aimed.ok) << aimed.error;
        EXPECT_NEAR (limiter.loudness (ceiling, aimed.outputGainDb), target, 0.03);

        std::vector<GainSearch::LimitedPass> direct;
        ASSERT_TRUE (GainSearch::plan (ruleFor (target, ceiling), limiter.pass (direct)).ok);
        EXPECT_LE (made.size(), direct.size());
    }
}

TEST (GainSearch, APlanForTheCodecsEstimateStepsUnmeasuredOnlyAsFarAsOrdinaryLimitingTakes)
{
    // A dense mix pushed 15 dB into the limiter, which gives back less than half of a gain raised:
    // the first pass's step would guess 12 dB more; the plan measures before it sets the excerpts up there.
    const ModelLimiter limiter { 1.0, 8.0 };
    std::vector<GainSearch::LimitedPass> made;
    const auto rough = GainSearch::plan (ruleFor (-9.0, -1.0), limiter.pass (made), {}, true);
    ASSERT_TRUE (rough.ok) << rough.error;
    ASSERT_GE (made.size(), 2u) << "the first step was taken unmeasured";

    auto nearest = std::abs (rough.outputGainDb - made.front().gainDb);

    for (const auto& pass : made)
        nearest = juce::jmin (nearest, std::abs (rough.outputGainDb - pass.gainDb));

    EXPECT_LE (nearest, GainSearch::longestRoughStepDb);
}

TEST (GainSearch, AFileThatNeedsOnlyAGainIsNotMeasuredThroughTheLimiter)
{
    const ModelLimiter limiter;
    std::vector<GainSearch::LimitedPass> made;
    const auto plan = GainSearch::plan (ruleFor (-20.0, -1.0), limiter.pass (made));

    ASSERT_TRUE (plan.ok) << plan.error;
    EXPECT_FLOAT_EQ (plan.outputGainDb, 4.0f);
    EXPECT_TRUE (made.empty());
}
