#include "render/files/SampleQuantiser.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// juce::Random's generator: 48 bits, x' = x * a + c.
constexpr std::uint64_t multiplier = 0x5deece66dULL, increment = 11, stateMask = 0xffffffffffffULL;

// Lanes drawn side by side, each stepping over the others' numbers, so that the steps of one
// multiplication each do not wait for one another.
constexpr int numLanes = 8;

struct Step
{
    std::uint64_t multiplier, increment;
};

// The generator's step taken `count` times, as one step.
constexpr Step stepsOf (int count)
{
    Step combined { 1, 0 };

    for (int i = 0; i < count; ++i)
        combined = { (combined.multiplier * multiplier) & stateMask, (combined.increment * multiplier + increment) & stateMask };

    return combined;
}

constexpr Step laneStep = stepsOf (numLanes);

constexpr std::uint64_t next (std::uint64_t state, Step step = { multiplier, increment })
{
    return (state * step.multiplier + step.increment) & stateMask;
}

// juce::Random::nextFloat of the state the step reached.
inline float uniformOf (std::uint64_t state) noexcept
{
    const auto value = (float) (std::uint32_t) (state >> 16) / 4294967296.0f;
    return std::min (value, 1.0f - std::numeric_limits<float>::epsilon());
}

// Frames quantised at once: their noise fits in the first-level cache.
constexpr int batchLength = 256;
} // namespace

SampleQuantiser::SampleQuantiser (int bitsPerSample, bool shouldDither, juce::int64 seed)
    : shift (32 - bitsPerSample),
      scale (std::ldexp (1.0, bitsPerSample - 1)),
      lowest (-scale),
      highest (scale - 1.0),
      dither (shouldDither),
      state ((std::uint64_t) seed)
{
    jassert (bitsPerSample >= 8 && bitsPerSample <= 24);
}

void SampleQuantiser::drawNoise (float* uniform, int count) noexcept
{
    auto done = 0;

    if (count >= numLanes)
    {
        std::uint64_t lanes[numLanes];
        auto reached = state;

        for (auto& lane : lanes)
            lane = reached = next (reached);

        for (; done + numLanes <= count; done += numLanes)
        {
            for (int lane = 0; lane < numLanes; ++lane)
            {
                uniform[done + lane] = uniformOf (lanes[lane]);
                reached = lanes[lane];
                lanes[lane] = next (lanes[lane], laneStep);
            }
        }

        state = reached;
    }

    for (; done < count; ++done)
    {
        state = next (state);
        uniform[done] = uniformOf (state);
    }
}

juce::int64 SampleQuantiser::convert (const float* source, int* destination, int numSamples) noexcept
{
    juce::int64 clipped = 0;
    float noise[2 * batchLength];

    for (int start = 0; start < numSamples; start += batchLength)
    {
        const auto length = std::min (batchLength, numSamples - start);

        if (dither)
            drawNoise (noise, 2 * length);

        for (int i = 0; i < length; ++i)
        {
            const auto sample = source[start + i];
            auto value = std::isfinite (sample) ? (double) sample * scale : 0.0;

            // Counted from the signal, not the noise; +1.0 itself, one step above the largest
            // positive integer, is the limiter's ceiling and not counted.
            if (value < lowest || value > scale)
                ++clipped;

            // The difference of two uniform values: triangular noise between -1 and +1 step.
            if (dither)
                value += (double) noise[2 * i] - (double) noise[2 * i + 1];

            // Rounded down from half a step up, within the integers' range; clipping first gives the
            // same integer, and the truncation then never overflows.
            const auto limited = juce::jlimit (lowest, highest, value + 0.5);
            auto whole = (std::int32_t) limited;
            whole -= (double) whole > limited ? 1 : 0;
            destination[start + i] = (int) ((std::uint32_t) whole << shift);
        }
    }

    return clipped;
}
