// Feeds arbitrary bytes, as the contents of an input file, through the renderer's reading and
// rendering path: libsndfile's format detection and decoders (libmpg123 for MP3, and libavformat
// and libavcodec for MP4, Matroska, WebM and ADTS AAC, read from memory), the checks on
// what they report, the processor, the output gain, the loudness meters on whatever rate and
// samples the file holds, and a writer; and the same bytes through TagLib's tag reading, as the
// renderer reads an input's tags and pictures. Whatever the bytes, no crash, no sanitizer report,
// and a bounded amount of work.

#include "render/StreamRenderer.h"
#include "render/files/FileTags.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Tags are read from every input, whether its audio can be rendered or not.
    juce::String tagProblem;
    auto tags = FileTags::readMemory (data, size, tagProblem);
    tags.dropLoudnessTags();

    juce::String error;
    // Some inputs ask for a container's second stream, as --stream 1 does.
    const auto stream = size % 7 == 0 ? std::optional<int> (1) : std::nullopt;
    auto input = InputAudio::open (std::make_unique<juce::MemoryInputStream> (data, size, false), error, stream);

    if (input == nullptr)
        return 0;

    // Link off with a short block takes the per-channel path; the integer output takes the dither;
    // every third input goes through an output gain.
    LimiterSettings settings;
    settings.link = size % 2 == 0;
    StreamRenderer renderer (settings, 100, size % 3 == 0 ? -7.5f : 0.0f, StreamRenderer::Measurement::full);
    renderer.measureOnWorkerThread (size % 5 < 2); // the meters on a thread of their own, for some inputs
    StreamRenderer::SampleFormat format;
    format.bitsPerSample = 16;
    format.floatingPoint = false;

    AudioFileWriter::Settings encoding;
    encoding.sampleRate = input->getSampleRate();
    encoding.numChannels = input->getNumChannels();
    encoding.bitsPerSample = format.bitsPerSample;
    encoding.floatingPoint = false;
    auto writer = AudioFileWriter::create (std::make_unique<juce::MemoryOutputStream>(), encoding, error);

    if (writer == nullptr)
        return 0;

    // A header may promise hours of audio; a few pieces exercise the path as well as all of them.
    std::atomic<bool> cancel { false };
    StreamRenderer::Stats stats;
    renderer.render (*input, writer.get(), format, cancel,
                     [&] (juce::int64 done, juce::int64, double) { cancel = done >= 16000; }, stats);
    return 0;
}
