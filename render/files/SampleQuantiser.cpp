#include "render/files/SampleQuantiser.h"

#include <algorithm>
#include <bit>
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

struct Scale
{
    double scale, lowest, highest;
    int shift;
};

// The samples of a batch, with no branch on a sample's value, so that the compiler can take
// several at once. The operations are those of a sample at a time, in the same order.
template <bool dithered>
[[gnu::always_inline]] inline juce::int64 quantise (const float* __restrict source, const double* __restrict noise, int* __restrict destination,
                                                    int numSamples, const Scale& to) noexcept
{
    const auto scale = to.scale, lowest = to.lowest, highest = to.highest;
    const auto shift = (std::uint32_t) to.shift;
    std::int32_t clipped = 0; // of a batch, at most batchLength

    for (int i = 0; i < numSamples; ++i)
    {
        // What is not finite is silence.
        const auto bits = std::bit_cast<std::uint32_t> (source[i]);
        const auto finite = (bits & 0x7fffffffu) < 0x7f800000u;
        auto value = (double) std::bit_cast<float> (bits & (finite ? 0xffffffffu : 0u)) * scale;

        // Counted from the signal, not the noise; +1.0 itself, one step above the largest
        // positive integer, is the limiter's ceiling and not counted.
        clipped += (std::int32_t) ((value < lowest) | (value > scale));

        // Triangular noise between -1 and +1 step.
        if constexpr (dithered)
            value += noise[i];

        // Rounded down from half a step up, within the integers' range; clipping first gives the
        // same integer, and the truncation then never overflows.
        const auto limited = std::min (std::max (value + 0.5, lowest), highest);
        const auto truncated = (std::int32_t) limited;
        const auto whole = truncated - (std::int32_t) ((double) truncated > limited);
        destination[i] = (int) ((std::uint32_t) whole << shift);
    }

    return clipped;
}

template <bool dithered>
juce::int64 quantiseBaseline (const float* source, const double* noise, int* destination, int numSamples, const Scale& to) noexcept
{
    return quantise<dithered> (source, noise, destination, numSamples, to);
}

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_HAS_AVX2_PATH 1

// No FMA: only wider registers, so the same roundings.
template <bool dithered>
[[gnu::target ("avx2")]] juce::int64 quantiseAvx2 (const float* source, const double* noise, int* destination, int numSamples,
                                                   const Scale& to) noexcept
{
    return quantise<dithered> (source, noise, destination, numSamples, to);
}
#endif

using Quantise = juce::int64 (*) (const float*, const double*, int*, int, const Scale&) noexcept;

Quantise quantiserFor (bool dithered)
{
   #if CORVANE_HAS_AVX2_PATH
    if (__builtin_cpu_supports ("avx2"))
        return dithered ? quantiseAvx2<true> : quantiseAvx2<false>;
   #endif

    return dithered ? quantiseBaseline<true> : quantiseBaseline<false>;
}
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

// The difference of two uniform values a sample, the first drawn first.
void SampleQuantiser::drawNoise (double* triangular, int numSamples) noexcept
{
    static_assert (numLanes % 2 == 0);
    auto done = 0;

    if (numSamples >= numLanes / 2)
    {
        std::uint64_t lanes[numLanes];
        auto reached = state;

        for (auto& lane : lanes)
            lane = reached = next (reached);

        for (; done + numLanes / 2 <= numSamples; done += numLanes / 2)
        {
            for (int pair = 0; pair < numLanes / 2; ++pair)
                triangular[done + pair] = (double) uniformOf (lanes[2 * pair]) - (double) uniformOf (lanes[2 * pair + 1]);

            reached = lanes[numLanes - 1];

            for (auto& lane : lanes)
                lane = next (lane, laneStep);
        }

        state = reached;
    }

    for (; done < numSamples; ++done)
    {
        const auto first = uniformOf (state = next (state));
        triangular[done] = (double) first - (double) uniformOf (state = next (state));
    }
}

juce::int64 SampleQuantiser::convert (const float* source, int* destination, int numSamples) noexcept
{
    static const auto dithered = quantiserFor (true), plain = quantiserFor (false);
    const Scale to { scale, lowest, highest, shift };
    juce::int64 clipped = 0;
    double noise[batchLength];

    for (int start = 0; start < numSamples; start += batchLength)
    {
        const auto length = std::min (batchLength, numSamples - start);

        if (dither)
            drawNoise (noise, length);

        clipped += (dither ? dithered : plain) (source + start, noise, destination + start, length, to);
    }

    return clipped;
}
