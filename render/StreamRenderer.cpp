#include "render/StreamRenderer.h"

#include "render/files/Resampler.h"
#include "render/files/SampleQuantiser.h"
#include "render/loudness/MeteringThread.h"

#include <cmath>
#include <optional>
#include <vector>

namespace
{
// Frames read and written at once: a multiple of the block length, so that no block straddles two pieces.
int pieceLength (int blockSize)
{
    constexpr int preferred = 8192;
    return blockSize * juce::jmax (1, preferred / blockSize);
}

float peakOf (const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
{
    auto peak = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* samples = buffer.getReadPointer (channel);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto magnitude = std::abs (samples[i]);

            if (std::isfinite (magnitude) && magnitude > peak)
                peak = magnitude;
        }
    }

    return peak;
}

// Integers left-justified in 32 bits back to floats, full scale at 1.0.
constexpr double fromLeftJustified = 1.0 / 2147483648.0;
} // namespace

StreamRenderer::StreamRenderer (const LimiterSettings& settingsIn, int blockSizeIn, float outputGainDbIn, Measurement measurementIn)
    : settings (settingsIn), blockSize (blockSizeIn), outputGainDb (outputGainDbIn), measurement (measurementIn)
{
    jassert (blockSize > 0);
    jassert (outputGainDb >= -24.0f && outputGainDb <= 0.0f);
}

juce::Result StreamRenderer::render (InputAudio& input, AudioFileWriter* writer, const OutputFormat& format,
                                     const std::atomic<bool>& cancel, const Progress& progress, Stats& stats)
{
    const auto numChannels = input.getNumChannels();
    const auto sampleRate = input.getSampleRate();
    const auto length = input.getLength(); // unknownLength: read to the end

    stats = {};
    stats.length = input.hasKnownLength() ? length : 0;
    stats.sampleRate = sampleRate;
    stats.numChannels = numChannels;

    // The processor runs at the input's rate; what is measured and written may be resampled after it.
    const auto outputRate = format.sampleRate > 0.0 ? format.sampleRate : sampleRate;
    std::unique_ptr<Resampler> resampler;

    if (! juce::exactlyEqual (outputRate, sampleRate))
    {
        juce::String error;
        resampler = Resampler::create (numChannels, sampleRate, outputRate, error);

        if (resampler == nullptr)
            return juce::Result::fail (error);
    }

    stats.outputSampleRate = outputRate;

    // A fresh processor, set up as a host sets up a plug-in for an offline render.
    CorvaneAudioProcessor processor;
    const auto channelSet = juce::AudioChannelSet::canonicalChannelSet (numChannels);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (channelSet);
    layout.outputBuses.add (channelSet);

    if (! processor.setBusesLayout (layout))
        return juce::Result::fail ("the processor does not take " + juce::String (numChannels) + " channels");

    settings.applyTo (processor);
    processor.setNonRealtime (true);
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    const auto piece = pieceLength (blockSize);
    const auto outputPiece = resampler != nullptr ? Resampler::maxOutputFrames : piece;
    juce::AudioBuffer<float> buffer (numChannels, piece);
    juce::MidiBuffer midi;

    const auto outputGain = juce::Decibels::decibelsToGain (outputGainDb, -100.0f);
    const auto applyOutputGain = ! juce::exactlyEqual (outputGainDb, 0.0f);

    std::optional<LoudnessMeter> inputMeter;
    outputMeter.reset();

    if (measurement == Measurement::full || measurement == Measurement::inputFull)
        inputMeter.emplace (numChannels, sampleRate, LoudnessMeter::Mode::full, piece);

    if (measurement != Measurement::none && measurement != Measurement::inputFull)
        outputMeter = std::make_unique<LoudnessMeter> (numChannels, outputRate, measurement == Measurement::outputIntegrated
                                                                                    ? LoudnessMeter::Mode::integratedOnly
                                                                                    : LoudnessMeter::Mode::full, outputPiece);

    // Each meter's pieces go to it directly, or through a thread beside the render.
    std::optional<MeteringThread> meteringThread;

    if (measureOnWorker && ((inputMeter && inputMeter->isValid()) || (outputMeter && outputMeter->isValid())))
        meteringThread.emplace (numChannels, juce::jmax (piece, outputPiece));

    const auto measure = [&] (LoudnessMeter* meter, const juce::AudioBuffer<float>& audio, int numSamples)
    {
        if (meteringThread && meter != nullptr && meter->isValid())
            meteringThread->add (*meter, audio, numSamples);
        else if (meter != nullptr)
            meter->add (audio, numSamples);
    };

    stats.loudnessUnmeasurable = outputMeter && ! outputMeter->isValid();

    // Integer output is quantised in measuring passes too: what is measured is what is written.
    const auto quantise = ! format.floatingPoint;
    std::vector<int> integers (quantise ? (size_t) (numChannels * outputPiece) : 0);
    juce::AudioBuffer<float> quantised (quantise ? numChannels : 0, quantise ? outputPiece : 0);
    std::vector<SampleQuantiser> quantisers;
    const int* integerChannels[3] {};

    if (quantise)
    {
        for (int channel = 0; channel < numChannels; ++channel)
        {
            // One noise sequence per channel, so that left and right get independent dither.
            quantisers.emplace_back (format.bitsPerSample, format.dither, ditherSeed + channel);
            integerChannels[channel] = integers.data() + channel * outputPiece;
        }
    }

    // The output as it leaves the processor, or the resampler: measured, quantised, written. Made
    // once, as the resampler takes it for every piece.
    const Resampler::Consumer deliver = [&] (const juce::AudioBuffer<float>& output, int numSamples)
    {
        if (quantise)
        {
            // The integers as a reader gets them back, clipped and dithered, are what is measured.
            for (int channel = 0; channel < numChannels; ++channel)
            {
                auto* integersOfChannel = integers.data() + channel * outputPiece;
                stats.clippedSamples += quantisers[(size_t) channel].convert (output.getReadPointer (channel),
                                                                              integersOfChannel, numSamples);
                auto* samples = quantised.getWritePointer (channel);

                for (int i = 0; i < numSamples; ++i)
                    samples[i] = (float) ((double) integersOfChannel[i] * fromLeftJustified);
            }
        }

        const auto& written = quantise ? quantised : output;
        stats.outputPeak = juce::jmax (stats.outputPeak, peakOf (written, numChannels, numSamples));
        stats.outputLength += numSamples;

        measure (outputMeter.get(), written, numSamples);

        if (writer == nullptr)
            return true; // the pass only measures

        if (format.floatingPoint)
            return writer->write (output.getArrayOfReadPointers(), numSamples);

        return writer->write (integerChannels, numSamples);
    };


    juce::int64 start = 0;

    while (! input.hasKnownLength() || start < length)
    {
        if (cancel.load())
            return juce::Result::fail ("interrupted");

        const auto wanted = input.hasKnownLength() ? (int) juce::jmin ((juce::int64) piece, length - start) : piece;
        juce::String error;
        const auto numSamples = input.readUpTo (buffer, wanted, start, error);

        if (numSamples < 0)
            return juce::Result::fail (error);

        if (numSamples == 0)
            break; // the end of a file of unknown length

        stats.inputPeak = juce::jmax (stats.inputPeak, peakOf (buffer, numChannels, numSamples));

        measure (inputMeter ? &*inputMeter : nullptr, buffer, numSamples);

        for (int offset = 0; offset < numSamples; offset += blockSize)
        {
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), numChannels, offset,
                                            juce::jmin (blockSize, numSamples - offset));
            processor.processBlock (block, midi);
            stats.largestGainReductionDb = juce::jmax (stats.largestGainReductionDb, processor.gainReductionMeter.load() * 24.0f);
        }

        if (applyOutputGain)
            buffer.applyGain (0, numSamples, outputGain);

        if (resampler != nullptr ? ! resampler->process (buffer, numSamples, deliver, error) : ! deliver (buffer, numSamples))
            return juce::Result::fail (error.isNotEmpty() ? error : "cannot be written");

        start += numSamples;

        if (progress)
            progress (start, length, sampleRate);
    }

    // The resampler's filter holds the last few milliseconds until the input is declared ended.
    if (juce::String error; resampler != nullptr && ! resampler->finish (deliver, error))
        return juce::Result::fail (error.isNotEmpty() ? error : "cannot be written");

    processor.releaseResources();

    if (meteringThread)
        meteringThread->finish();

    if (start == 0)
        return juce::Result::fail ("holds no audio");

    stats.length = start;

    if (inputMeter)
        stats.inputLoudness = inputMeter->getFigures();

    if (outputMeter)
        stats.outputLoudness = outputMeter->getFigures();

    return juce::Result::ok();
}

std::unique_ptr<LoudnessMeter> StreamRenderer::takeOutputMeter()
{
    return std::move (outputMeter);
}
