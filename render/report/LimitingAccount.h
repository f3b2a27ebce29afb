#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** How hard and how long the limiter worked, 100 ms block by 100 ms block (the blocks of
    LoudnessTimeline), from the actual gain reduction of each processing block: the output against
    the input times the static gain. Figures come from running sums, so that every render has them at no cost worth
    measuring; the blocks themselves are kept only when asked for, for a timeline.

    The processor reports one gain reduction per processing block, so a processing block that
    straddles the boundary of two 100 ms blocks counts in both. */
class LimitingAccount
{
public:
    /** The gain reductions whose share of the time is counted: above 0.1, 1 and 3 dB. */
    static constexpr double thresholdsDb[] { 0.1, 1.0, 3.0 };
    static constexpr int numThresholds = 3;

    /** The longest stretch is counted above this one. */
    static constexpr double stretchThresholdDb = 1.0;

    struct Figures
    {
        double seconds = 0.0;                      // of the input accounted for
        double largestDb = 0.0;                    // over every block
        double meanDb = 0.0;                       // over every sample, unlimited ones counting 0
        double secondsAbove[numThresholds] {};     // in blocks whose largest reduction exceeds each threshold
        double longestStretchStart = 0.0;          // seconds into the input; the first of equal stretches
        double longestStretchSeconds = 0.0;        // above stretchThresholdDb, 0 when never

        /** 0 to 1; 0 for no time at all. */
        double shareAbove (int threshold) const noexcept { return seconds > 0.0 ? secondsAbove[threshold] / seconds : 0.0; }

        /** False when the limiter never reduced the gain. */
        bool limited() const noexcept { return largestDb > 0.0; }
    };

    /** `keepBlocks`: the largest reduction of each block is kept for getBlocks(). */
    LimitingAccount (double sampleRate, bool keepBlocks);

    /** Frames in a 100 ms block at this rate, rounded as the loudness meter rounds its blocks, so
        that the limiting and the loudness of a block cover the same frames. */
    static juce::int64 framesPerBlock (double sampleRate) noexcept;

    /** The processing block of `numFrames` frames from the input's frame `position`, right after
        the previous one, reduced the gain by up to `gainReductionDb`, and by `summedReductionDb`
        over its samples (each sample's reduction in dB, added up). */
    void add (juce::int64 position, int numFrames, float gainReductionDb, double summedReductionDb = 0.0);

    /** Closes the last, shorter block, once the input has ended at `length` frames. */
    void finish (juce::int64 length);

    const Figures& getFigures() const noexcept { return figures; }

    /** The largest reduction in each block, in dB, once finished; empty unless kept. */
    const std::vector<float>& getBlocks() const noexcept { return blocks; }

private:
    void close (juce::int64 numFrames);

    const double sampleRate;
    const juce::int64 blockFrames;
    const bool keepBlocks;
    juce::int64 current = 0;        // the open block
    float currentLargest = 0.0f;
    double stretchStart = 0.0, stretchSeconds = 0.0;
    double summedDb = 0.0;
    juce::int64 framesAdded = 0;
    Figures figures;
    std::vector<float> blocks;
};
