/*
 * Folds the gain reduction of successive processing blocks into 100 ms blocks, and those into
 * running figures. add() raises the open block's largest reduction and closes the blocks it
 * completes; finish() closes a partial last one and sets the mean, so it comes last.
 */
#include "render/report/LimitingAccount.h"

#include <cmath>

LimitingAccount::LimitingAccount (double sampleRateIn, bool keepBlocksIn)
    : sampleRate (sampleRateIn), blockFrames (framesPerBlock (sampleRateIn)), keepBlocks (keepBlocksIn)
{
    jassert (sampleRate > 0.0);
}

juce::int64 LimitingAccount::framesPerBlock (double rate) noexcept
{
    // Rounds to the nearest tenth in integers: 11025 Hz gives 11030 / 10 = 1103 frames.
    return juce::jmax ((juce::int64) 1, ((juce::int64) std::llround (rate) + 5) / 10);
}

void LimitingAccount::add (juce::int64 position, int numFrames, float gainReductionDb, double summedReductionDb)
{
    if (numFrames <= 0)
        return;

    summedDb += summedReductionDb;
    framesAdded += numFrames;

    jassert (position / blockFrames == current);
    const auto last = (position + numFrames - 1) / blockFrames;

    // With 4800-frame blocks, 1024 frames from 4096 reach block 1: block 0 takes the reduction and
    // closes, then block 1 takes it and stays open.
    for (;; close (blockFrames))
    {
        currentLargest = juce::jmax (currentLargest, gainReductionDb);

        if (current == last)
            break;
    }

    // Keeps current at the block where the next position falls.
    if ((position + numFrames) % blockFrames == 0)
        close (blockFrames);
}

void LimitingAccount::finish (juce::int64 length)
{
    if (length > current * blockFrames)
        close (length - current * blockFrames);

    figures.meanDb = framesAdded > 0 ? summedDb / (double) framesAdded : 0.0;
}

void LimitingAccount::close (juce::int64 numFrames)
{
    const auto seconds = (double) numFrames / sampleRate;
    figures.seconds += seconds;
    figures.largestDb = juce::jmax (figures.largestDb, (double) currentLargest);

    for (int i = 0; i < numThresholds; ++i)
        if (currentLargest > thresholdsDb[i])
            figures.secondsAbove[i] += seconds;

    if (currentLargest > stretchThresholdDb)
    {
        if (stretchSeconds <= 0.0)
            stretchStart = (double) (current * blockFrames) / sampleRate;

        stretchSeconds += seconds;

        // Strictly greater, so the first of equal stretches stays.
        if (stretchSeconds > figures.longestStretchSeconds)
        {
            figures.longestStretchSeconds = stretchSeconds;
            figures.longestStretchStart = stretchStart;
        }
    }
    else
    {
        stretchSeconds = 0.0;
    }

    if (keepBlocks)
        blocks.push_back (currentLargest);

    ++current;
    currentLargest = 0.0f;
}
