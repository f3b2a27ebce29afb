#pragma once

#include "render/StreamRenderer.h"

#include <optional>

/** How the output files are written: the container, the samples and the rate asked for, and the
    codec's settings. What the input leaves open (its bits, its rate) is settled per file. */
struct OutputFormat
{
    enum class Bits { likeInput, int16, int24, float32 };

    AudioFileWriter::Container container = AudioFileWriter::Container::wav;
    Bits bits = Bits::likeInput;    // WAV and FLAC; MP3 and Opus encode the floats
    bool dither = true;             // integers get TPDF dither; else they are rounded
    std::optional<int> sampleRate;  // resampled after the limiter; else the input's, where the container holds it
    int bitrateKbps = 0;            // MP3 and Opus; 0: the format's default
    int mp3VbrQuality = -1;         // MP3 only; -1: constant bit rate
    AudioFileWriter::AudioCodec audioCodec = AudioFileWriter::AudioCodec::fromContainer; // video containers

    /** The samples written for `input`: the bits asked for, else the input's (float, lossy and
        32-bit input give 32-bit float, or 24 bits in FLAC, which holds no floats). The rate asked
        for, else the input's, or one the container holds (Opus at 48 kHz, MP3 at the nearest rate
        that keeps the band, see AudioFileWriter::rateFor). */
    StreamRenderer::SampleFormat samplesFor (const InputAudio& input) const;

    /** The writer's settings for `input`, its samples as samplesFor() gives them. `sourcePath`:
        the input's file, whose chapters an M4A keeps and whose other streams a video copies,
        `audioStream` the one replaced. */
    AudioFileWriter::Settings encodingFor (const InputAudio& input, const std::string& sourcePath = {},
                                           std::optional<int> audioStream = {}) const;
};
