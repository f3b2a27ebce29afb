/*
 * Turns the options of a run into concrete figures for one input. The sample format is settled
 * first, from the container, the bits and rate asked for and what the input holds; the writer's
 * settings are then built on that same result, so the samples rendered and the encoding agree on
 * bits and rate. Both steps are const, so one OutputFormat can serve many inputs.
 */
#include "render/OutputFormat.h"

#include "render/files/Resampler.h"

StreamRenderer::SampleFormat OutputFormat::samplesFor (const InputAudio& input) const
{
    const auto flac = container == AudioFileWriter::Container::flac;
    // A lossy container overrides the bits asked for, so likeInput is never left to settle below.
    auto chosen = AudioFileWriter::isLossy (container) ? Bits::float32 : bits;

    if (chosen == Bits::likeInput)
    {
        // A 32-bit integer input becomes float32 in WAV but int24 in FLAC; 20 bits become int24, 8
        // bits int16.
        if (input.isFloatingPoint() || input.getBitsPerSample() > 24)
            chosen = flac ? Bits::int24 : Bits::float32;
        else
            chosen = input.getBitsPerSample() <= 16 ? Bits::int16 : Bits::int24;
    }

    StreamRenderer::SampleFormat samples;
    samples.floatingPoint = chosen == Bits::float32;
    samples.bitsPerSample = chosen == Bits::int16 ? 16 : chosen == Bits::int24 ? 24 : 32;
    // Decided after the bits, since float samples are never dithered, whatever was asked.
    samples.dither = dither && ! samples.floatingPoint;
    // A rate asked for is taken as it is; only the input's own goes through rateFor.
    samples.sampleRate = sampleRate ? (double) *sampleRate : AudioFileWriter::rateFor (AudioFileWriter::audioAlone (container, audioCodec), input.getSampleRate());
    return samples;
}

AudioFileWriter::Settings OutputFormat::encodingFor (const InputAudio& input, const std::string& sourcePath, std::optional<int> audioStream) const
{
    const auto samples = samplesFor (input);
    AudioFileWriter::Settings encoding;
    encoding.container = container;
    encoding.sampleRate = samples.sampleRate;
    encoding.numChannels = input.getNumChannels();
    encoding.channelTypes = input.getChannelTypes();
    encoding.bitsPerSample = samples.bitsPerSample;
    encoding.floatingPoint = samples.floatingPoint;
    encoding.bitrateKbps = bitrateKbps;
    encoding.mp3VbrQuality = mp3VbrQuality;
    encoding.audioCodec = audioCodec;
    // Unknown: RF64, made WAV at the end if it stays small.
    encoding.numFrames = input.hasKnownLength() ? Resampler::outputLengthFor (input.getLength(), input.getSampleRate(), samples.sampleRate)
                                                : -1;

    // M4A keeps the input's chapters; a video's other streams are copied from the input, and the
    // stream rendered is the one replaced, at its own index.
    if (container == AudioFileWriter::Container::m4a || AudioFileWriter::isVideo (container))
        encoding.source = sourcePath;

    // -1 when the caller names no stream.
    if (AudioFileWriter::isVideo (container))
        encoding.sourceStream = audioStream.value_or (-1);

    return encoding;
}
