/*
 * Feeds planar float blocks to libsoxr and passes the converted audio to a consumer through one
 * reused output buffer. process() and finish() both run drain(), which differs only in how it
 * ends: with input, once all is taken and no full piece came out; without, once nothing more
 * comes. Call process() for the blocks in order, then finish() once, since libsoxr takes the null
 * input as the end of the signal.
 */
#include "render/files/Resampler.h"

#include <soxr.h>

#include <cmath>

std::unique_ptr<Resampler> Resampler::create (int numChannels, double inputRate, double outputRate, juce::String& error)
{
    jassert (numChannels > 0);

    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    // One thread: files already render in parallel, one per core.
    const auto runtime = soxr_runtime_spec (1);

    soxr_error_t failure = nullptr;
    auto* resampler = soxr_create (inputRate, outputRate, (unsigned) numChannels, &failure, &io, &quality, &runtime);

    if (resampler == nullptr || failure != nullptr)
    {
        error = "cannot be resampled from " + juce::String (inputRate, 0) + " to " + juce::String (outputRate, 0)
              + " Hz: " + juce::String (soxr_strerror (failure));
        soxr_delete (resampler);
        return nullptr;
    }

    return std::unique_ptr<Resampler> (new Resampler (resampler, numChannels, outputRate));
}

Resampler::Resampler (soxr* resamplerIn, int numChannelsIn, double outputRateIn)
    : resampler (resamplerIn), numChannels (numChannelsIn), outputRate (outputRateIn), output (numChannelsIn, maxOutputFrames),
      inputChannels ((size_t) numChannelsIn)
{
    // These pointers stay good because `output` is never resized after this.
    for (int channel = 0; channel < numChannels; ++channel)
        outputChannels.push_back (output.getWritePointer (channel));
}

Resampler::~Resampler()
{
    soxr_delete (resampler);
}

juce::int64 Resampler::outputLengthFor (juce::int64 inputLength, double inputRate, double outputRate)
{
    // 1000 frames from 44100 to 48000 Hz make 1088.44, so 1088.
    return (juce::int64) std::floor ((double) inputLength * outputRate / inputRate + 0.5);
}

bool Resampler::process (const juce::AudioBuffer<float>& input, int numFrames, const Consumer& consumer, juce::String& error)
{
    jassert (input.getNumChannels() >= numChannels && numFrames <= input.getNumSamples());
    return drain (input.getArrayOfReadPointers(), (size_t) numFrames, consumer, error);
}

bool Resampler::finish (const Consumer& consumer, juce::String& error)
{
    return drain (nullptr, 0, consumer, error);
}

// libsoxr takes as much input as the output piece has room for: called again until it has taken
// all of it, or, at the end (no input), until it gives no more.
bool Resampler::drain (const float* const* input, size_t numFrames, const Consumer& consumer, juce::String& error)
{
    size_t taken = 0;

    for (;;)
    {
        // Set anew on each pass, as `taken` moves the start of what is left.
        if (input != nullptr)
            for (int channel = 0; channel < numChannels; ++channel)
                inputChannels[(size_t) channel] = input[channel] + taken;

        size_t used = 0, made = 0;
        const auto failure = soxr_process (resampler, input != nullptr ? inputChannels.data() : nullptr, numFrames - taken, &used,
                                           outputChannels.data(), (size_t) maxOutputFrames, &made);

        if (failure != nullptr)
        {
            error = "cannot be resampled: " + juce::String (failure);
            return false;
        }

        // No input used and no output made would repeat forever, so it ends as an error.
        if (input != nullptr && taken < numFrames && used == 0 && made == 0)
        {
            error = "cannot be resampled: the resampler stalled";
            return false;
        }

        taken += used;

        // A consumer that stops leaves `error` as it was, so the caller must know that cause
        // itself. The next pass overwrites `output`, so the consumer has to be done with it on
        // return.
        if (made > 0 && ! consumer (output, (int) made))
            return false;

        // A full piece may mean that more is waiting, so libsoxr is asked again even with no input
        // left. When flushing, 10000 remaining frames could come as 8192, 1808 and then 0, which
        // ends the loop.
        if (input != nullptr ? taken >= numFrames && made < (size_t) maxOutputFrames : made == 0)
            return true;
    }
}
