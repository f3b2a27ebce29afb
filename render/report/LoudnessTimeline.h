#pragma once

#include <cstddef>
#include <limits>
#include <vector>

/** What a render did over time, block by block of 100 ms of the input: how loud input and output
    were, how hard the limiter worked, how near the output's peaks came to full scale. The picture
    and the loudness log draw and write these figures, and the summary's account of the limiting
    is taken from them, so all three agree.

    Loudness is in LUFS, -infinity where a window holds only silence (and at the start, before a
    window is full, the meters' own convention); a figure not measured is NaN. */
struct LoudnessTimeline
{
    static constexpr double blockSeconds = 0.1;

    struct Block
    {
        static constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();

        double inputMomentaryLufs = notMeasured, inputShortTermLufs = notMeasured;   // 400 ms and 3 s windows ending with this block
        double outputMomentaryLufs = notMeasured, outputShortTermLufs = notMeasured;
        double gainReductionDb = 0.0;                                                 // the limiter's largest in the block, 0 or more
        double outputSamplePeakDb = notMeasured, outputTruePeakDb = notMeasured;     // dBFS and dBTP, over every channel
        double inputRmsDb = notMeasured, outputRmsDb = notMeasured;                   // ACX's unweighted RMS of the 400 ms window ending here
    };

    /** Block i covers the input's time from i * blockSeconds; the last may be shorter. */
    std::vector<Block> blocks;

    /** The input's length in seconds: where the last block ends. */
    double lengthSeconds = 0.0;

    /** Where block i ends, in seconds of the input. */
    double endOf (std::size_t block) const noexcept
    {
        const auto end = (double) (block + 1) * blockSeconds;
        return end < lengthSeconds ? end : lengthSeconds;
    }
};
