// Loudness measurement alone and inside render passes, for scripts/bench-render.sh, which times each
// run from outside (CPU and wall seconds, peak memory). libebur128, the meter the renderer used
// before, runs here beside ours on the same file, so that both are measured in the same run.
//
//   CorvaneLoudnessBench meter FILE                  our meter, every figure, over FILE as read
//   CorvaneLoudnessBench libebur128 FILE             libebur128 likewise
//   CorvaneLoudnessBench pass FILE none|integrated|peaks
//                                                    one pass of a loudness search: a render with no
//                                                    writer, measuring the output as the search asks
//   CorvaneLoudnessBench analyze FILE inline|thread  a render measuring input and output, the meters
//                                                    inline or on a thread beside it
//   CorvaneLoudnessBench batch FILE inline|thread    two such renders at once, as `-j 2` runs a batch

#include "render/StreamRenderer.h"

#include "tests/Ebur128Figures.h"

#include <cstdio>
#include <thread>

namespace
{
constexpr int piece = 8192;

std::unique_ptr<InputAudio> open (const juce::String& path)
{
    juce::String error;
    auto input = InputAudio::open (std::make_unique<juce::FileInputStream> (juce::File (path)), error);

    if (input == nullptr)
        std::fprintf (stderr, "CorvaneLoudnessBench: %s: %s\n", path.toRawUTF8(), error.toRawUTF8());

    return input;
}

void print (const char* what, const LoudnessMeter::Figures& figures)
{
    std::printf ("%s: %.2f LUFS, %.2f LU, %.2f dBTP, %.2f dBFS\n", what, figures.integratedLufs,
                 figures.loudnessRangeLu, figures.truePeakDb, figures.samplePeakDb);
}

// Reads the whole file, piece by piece, handing each to `add`.
template <typename Add>
bool readAll (InputAudio& input, Add&& add)
{
    juce::AudioBuffer<float> buffer (input.getNumChannels(), piece);
    juce::String error;

    for (juce::int64 start = 0; start < input.getLength(); start += piece)
    {
        const auto numFrames = (int) juce::jmin ((juce::int64) piece, input.getLength() - start);

        if (! input.read (buffer, numFrames, start, error))
            return false;

        add (buffer, numFrames);
    }

    return true;
}

int meterAlone (InputAudio& input)
{
    LoudnessMeter meter (input.getNumChannels(), input.getSampleRate(), LoudnessMeter::Mode::full, piece);

    if (! readAll (input, [&] (const juce::AudioBuffer<float>& buffer, int numFrames) { meter.add (buffer, numFrames); }))
        return 1;

    print ("meter", meter.getFigures());
    return 0;
}

int libebur128Alone (InputAudio& input)
{
    const auto numChannels = input.getNumChannels();
    auto* state = ebur128_init ((unsigned int) numChannels, (unsigned long) std::lround (input.getSampleRate()),
                                EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    std::vector<float> interleaved ((size_t) (numChannels * piece));

    const auto read = readAll (input, [&] (const juce::AudioBuffer<float>& buffer, int numFrames)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < numFrames; ++i)
                interleaved[(size_t) (i * numChannels + channel)] = buffer.getSample (channel, i);

        ebur128_add_frames_float (state, interleaved.data(), (size_t) numFrames);
    });

    const auto figures = ebur128FiguresOf (state);
    ebur128_destroy (&state);

    if (! read)
        return 1;

    print ("libebur128", figures);
    return 0;
}

// One render with no writer, as a search pass or --analyze runs it.
bool renderOnce (InputAudio& input, StreamRenderer::Measurement measurement, bool onThread, const char* what)
{
    const LimiterSettings settings;
    StreamRenderer renderer (settings, 512, 0.0f, measurement);
    renderer.measureOnWorkerThread (onThread);
    std::atomic<bool> cancel { false };
    StreamRenderer::Stats stats;

    if (renderer.render (input, nullptr, {}, cancel, {}, stats).failed())
        return false;

    print (what, stats.outputLoudness);
    return true;
}
} // namespace

int main (int argc, char* argv[])
{
    const juce::StringArray args (argv + 1, argc - 1);

    if (args.size() != 2 && args.size() != 3)
    {
        std::fprintf (stderr, "usage: CorvaneLoudnessBench meter|libebur128|pass|analyze|batch FILE [WHICH]\n");
        return 2;
    }

    auto input = open (args[1]);

    if (input == nullptr)
        return 1;

    const auto& mode = args[0];
    const auto& which = args[2];
    using Measurement = StreamRenderer::Measurement;

    if (mode == "meter")
        return meterAlone (*input);

    if (mode == "libebur128")
        return libebur128Alone (*input);

    if (mode == "pass")
        return renderOnce (*input, which == "none" ? Measurement::none : which == "peaks" ? Measurement::outputFull
                                                                                          : Measurement::outputIntegrated, false, "pass") ? 0 : 1;

    if (mode == "analyze")
        return renderOnce (*input, Measurement::full, which == "thread", "analyze") ? 0 : 1;

    if (mode == "batch")
    {
        auto second = open (args[1]);
        std::atomic<bool> ok { second != nullptr };
        std::thread other ([&] { ok = ok && renderOnce (*second, Measurement::full, which == "thread", "batch 2"); });
        const auto first = renderOnce (*input, Measurement::full, which == "thread", "batch 1");
        other.join();
        return first && ok ? 0 : 1;
    }

    std::fprintf (stderr, "CorvaneLoudnessBench: %s: no such mode\n", mode.toRawUTF8());
    return 2;
}
