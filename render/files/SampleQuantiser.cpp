#include "render/files/SampleQuantiser.h"

#include <cmath>

SampleQuantiser::SampleQuantiser (int bitsPerSample, bool shouldDither, juce::int64 seed)
    : shift (32 - bitsPerSample),
      scale (std::ldexp (1.0, bitsPerSample - 1)),
      lowest (-scale),
      highest (scale - 1.0),
      dither (shouldDither),
      random (seed)
{
    jassert (bitsPerSample >= 8 && bitsPerSample <= 24);
}

juce::int64 SampleQuantiser::convert (const float* source, int* destination, int numSamples) noexcept
{
    juce::int64 clipped = 0;

    for (int i = 0; i < numSamples; ++i)
    {
        auto value = std::isfinite (source[i]) ? (double) source[i] * scale : 0.0;

        // Counted from the signal, not the noise; +1.0 itself, one step above the largest
        // positive integer, is the limiter's ceiling and not counted.
        if (value < lowest || value > scale)
            ++clipped;

        // The difference of two uniform values: triangular noise between -1 and +1 step.
        if (dither)
            value += (double) random.nextFloat() - (double) random.nextFloat();

        value = std::floor (value + 0.5);

        value = juce::jlimit (lowest, highest, value);
        destination[i] = (int) ((juce::uint32) (juce::int32) value << shift);
    }

    return clipped;
}
