// A WAV file through a gain and DeliveryLimiter, for tuning the limiter's shape by ear and by PEAQ:
// the gain either given or found for a loudness target, the output aligned with the input (the
// latency dropped, the tail flushed) and written as float WAV, beside the gained input unlimited,
// the reference to grade it against.
//
//   CorvaneLimiterTool IN OUT [--reference REF] [--gain DB | --lufs LUFS] [--ceiling DBTP]
//                      [--attack MS] [--shorter-share S] [--hold MS] [--fast MS] [--deep MS] [--deep-db DB]
//                      [--slow-attack MS] [--slow MS] [--release-aim A] [--margin DB]
//
// Prints the gain, the largest and mean gain reduction, and the output's true peak by our meter.

#include "render/limiters/DeliveryLimiter.h"
#include "render/loudness/LoudnessMeter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <map>

namespace
{
// Returns false both when no writer can be made, as when the file cannot be opened, and when
// writing the samples fails.
bool write (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    // FileOutputStream opens an existing file at its end, so without this an old, longer output
    // would stay in front of the new data.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream> (file);
    const auto options = juce::AudioFormatWriterOptions().withSampleRate (rate).withNumChannels (audio.getNumChannels())
                             .withBitsPerSample (32).withSampleFormat (juce::AudioFormatWriterOptions::SampleFormat::floatingPoint);
    // On success the writer takes over the stream, and it completes the WAV header when it is
    // destroyed on return.
    auto writer = wav.createWriterFor (stream, options);
    return writer != nullptr && writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

// Measures the whole buffer as a single block, which is why its length is also passed to the
// constructor.
LoudnessMeter::Figures measure (const juce::AudioBuffer<float>& audio, double rate)
{
    LoudnessMeter meter (audio.getNumChannels(), rate, LoudnessMeter::Mode::integratedAndPeaks, audio.getNumSamples());
    meter.add (audio, audio.getNumSamples());
    return meter.getFigures();
}
} // namespace

int main (int argc, char** argv)
{
    // Exit code 2 means wrong usage; 1 means that a file could not be read or written.
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: CorvaneLimiterTool IN OUT [--reference REF] [--gain DB | --lufs LUFS] [--ceiling DBTP]"
                              " [--attack MS] [--shorter-share S] [--hold MS] [--fast MS] [--deep MS] [--deep-db DB]"
                              " [--slow-attack MS] [--slow MS] [--release-aim A] [--margin DB]\n");
        return 2;
    }

    std::map<juce::String, juce::String> options;
    // Flags and values are taken in pairs after IN and OUT: a last flag with no value is ignored,
    // and a repeated flag keeps its last value.
    for (int i = 3; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];

    // The fallback applies only when the flag is absent; text that is not a number reads as 0.
    const auto number = [&] (const char* name, double fallback) { return options.count (name) ? options[name].getDoubleValue() : fallback; };

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // getChildFile resolves a relative path against the working directory and leaves an absolute
    // one as it is.
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]))));

    if (reader == nullptr)
    {
        std::fprintf (stderr, "CorvaneLimiterTool: %s: cannot read\n", argv[1]);
        return 1;
    }

    const auto rate = reader->sampleRate;
    const auto numChannels = (int) reader->numChannels, length = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> audio (numChannels, length);
    reader->read (&audio, 0, length, 0, true, true);

    // --lufs wins over --gain when both are given. The loudness is measured before any gain: a
    // target of -14 for material at -20 LUFS gives +6 dB, a factor of about 2.
    const auto gainDb = options.count ("--lufs") ? number ("--lufs", -14.0) - measure (audio, rate).integratedLufs : number ("--gain", 0.0);
    audio.applyGain ((float) juce::Decibels::decibelsToGain (gainDb));

    if (options.count ("--reference"))
        write (juce::File::getCurrentWorkingDirectory().getChildFile (options["--reference"]), audio, rate);

    DeliveryLimiter::Shape shape;
    // Times are milliseconds on the command line and seconds in the shape, so --attack 5 becomes
    // 0.005. The defaults make the round trip through milliseconds, as the division applies to
    // them too.
    shape.attackSeconds = number ("--attack", shape.attackSeconds * 1000.0) / 1000.0;
    shape.holdSeconds = number ("--hold", shape.holdSeconds * 1000.0) / 1000.0;
    shape.shorterAverageShare = number ("--shorter-share", shape.shorterAverageShare);
    shape.fastReleaseSeconds = number ("--fast", shape.fastReleaseSeconds * 1000.0) / 1000.0;
    shape.deepReleaseSeconds = number ("--deep", shape.deepReleaseSeconds * 1000.0) / 1000.0;
    shape.deepReleaseDb = number ("--deep-db", shape.deepReleaseDb);
    shape.slowAttackSeconds = number ("--slow-attack", shape.slowAttackSeconds * 1000.0) / 1000.0;
    shape.slowReleaseSeconds = number ("--slow", shape.slowReleaseSeconds * 1000.0) / 1000.0;
    shape.releaseAim = number ("--release-aim", shape.releaseAim);
    shape.truePeakMarginDb = number ("--margin", shape.truePeakMarginDb);

    DeliveryLimiter limiter;
    limiter.setShape (shape);
    constexpr int blockSize = 4096;
    limiter.prepare ({ rate, (juce::uint32) blockSize, (juce::uint32) numChannels }, { (float) number ("--ceiling", -1.0), DeliveryLimiter::Detection::truePeak });
    const auto latency = limiter.getLatencySamples();

    // The extra frames of silence push the last input frames out of the limiter's delay. With
    // 48000 frames and a latency of 240, 48240 go through. The limiter works in place on this
    // copy.
    juce::AudioBuffer<float> stream (numChannels, length + latency);
    stream.clear();
    for (int channel = 0; channel < numChannels; ++channel)
        stream.copyFrom (channel, 0, audio, channel, 0, length);

    std::vector<float> gains ((size_t) (length + latency));

    for (int start = 0; start < length + latency; start += blockSize)
    {
        juce::dsp::AudioBlock<float> block (stream.getArrayOfWritePointers(), (size_t) numChannels, (size_t) start,
                                            (size_t) std::min (blockSize, length + latency - start));
        // Offsetting the gains by start keeps them on the same frame index as the stream.
        limiter.process (juce::dsp::ProcessContextReplacing<float> (block), gains.data() + start);
    }

    juce::AudioBuffer<float> output (numChannels, length);
    // Output frame 0 is stream frame latency, which lines the result up with the input and the
    // reference.
    for (int channel = 0; channel < numChannels; ++channel)
        output.copyFrom (channel, 0, stream, channel, latency, length);

    auto largest = 0.0, sum = 0.0;
    // Skips the same leading frames as the output does, so the sum covers exactly the length
    // frames it is later divided by.
    for (int i = latency; i < length + latency; ++i)
    {
        // A gain of 0.5 counts as about 6.02 dB of reduction. The -200 dB floor keeps a gain of
        // zero finite, so that it cannot make the mean infinite.
        const auto reduction = -juce::Decibels::gainToDecibels ((double) gains[(size_t) i], -200.0);
        largest = std::max (largest, reduction);
        sum += reduction;
    }

    if (! write (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]), output, rate))
    {
        std::fprintf (stderr, "CorvaneLimiterTool: %s: cannot write\n", argv[2]);
        return 1;
    }

    // Measured after limiting, so the loudness printed can fall short of the --lufs target, which
    // set only the gain ahead of the limiter.
    const auto figures = measure (output, rate);
    std::printf ("gain %.2f dB, largest reduction %.2f dB, mean %.3f dB, output %.2f LUFS, %.3f dBTP\n", gainDb, largest,
                 sum / length, figures.integratedLufs, figures.truePeakDb);
    return 0;
}
