// processBlock at 48 kHz stereo against juce::dsp::Limiter<float>, the floor for the link-on path,
// on the same input in the same run. Each iteration processes one second of audio in blocks.

#include "processor/CorvaneAudioProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
// Equal to one second at sampleRate, so an iteration's CPU time in seconds is also the CPU cost
// per second of audio. Change the two together or that reading is lost.
constexpr int numFrames = 48000;

enum class Level { below, above };

const char* nameOf (Level level) { return level == Level::below ? "below" : "above"; }

// Two tones and a little noise, peaking at -12 dBFS (under the default -6 dB threshold) or at +3 dBFS.
juce::AudioBuffer<float> makeSignal (Level level)
{
    juce::AudioBuffer<float> buffer (2, numFrames);
    // A fixed seed, restarted on each call, gives both levels the same noise, so the two signals
    // differ only in their scale.
    juce::Random random (42);
    const auto peak = level == Level::below ? 0.25f : 1.4f;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < numFrames; ++i)
        {
            const auto t = juce::MathConstants<double>::twoPi * i / sampleRate;
            // The weights 0.6, 0.3 and 0.1 for the noise add up to 1, so no sample exceeds peak in
            // magnitude: 0.25 is -12 dB and 1.4 is about +2.9 dB.
            const auto tones = 0.6 * std::sin ((channel == 0 ? 220.0 : 331.0) * t) + 0.3 * std::sin (1250.0 * t);
            buffer.setSample (channel, i, peak * (float) (tones + 0.1 * (random.nextFloat() * 2.0f - 1.0f)));
        }

    return buffer;
}

// The first call builds both signals and later calls return the same buffers, which live until
// exit. Callers fetch their signal before entering the timed loop, so its generation is not
// measured.
const juce::AudioBuffer<float>& signalFor (Level level)
{
    static const auto below = makeSignal (Level::below), above = makeSignal (Level::above);
    return level == Level::below ? below : above;
}

// Restores the input outside the timing, then hands the second of audio over block by block.
template <typename ProcessBlock>
void runSecondOfAudio (benchmark::State& state, Level level, int blockSize, ProcessBlock&& processBlock)
{
    const auto& input = signalFor (level);
    juce::AudioBuffer<float> work (2, numFrames);

    for (auto _ : state)
    {
        // The processors overwrite work in place. Without a fresh copy, the second iteration would
        // be fed the already limited output of the first.
        state.PauseTiming();
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::copy (work.getWritePointer (channel), input.getReadPointer (channel), numFrames);
        state.ResumeTiming();

        for (int start = 0; start < numFrames; start += blockSize)
        {
            // A view into work at the given offset, owning no samples, so results land in work.
            // The length is cut for the last block: at 512 frames, 93 full blocks cover 47616
            // frames and the last one holds 384.
            juce::AudioBuffer<float> block (work.getArrayOfWritePointers(), 2, start, juce::jmin (blockSize, numFrames - start));
            processBlock (block);
        }

        // Makes the output count as used, so the compiler cannot drop the processing as dead work.
        benchmark::DoNotOptimize (work.getWritePointer (0));
        benchmark::ClobberMemory();
    }

    // Rates divide by CPU time: seconds per frame (inverted) and seconds of audio per second of CPU.
    using benchmark::Counter;
    // For example, 1 ms of CPU per iteration gives 1 ms / 48000 = 20.8 ns per frame and an
    // rt_factor of 1 / 0.001 = 1000.
    state.counters["frame"] = Counter (numFrames, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["rt_factor"] = Counter (numFrames / sampleRate, Counter::kIsIterationInvariantRate);
}

// Construction, parameters and preparation happen before the timed loop. One processor then serves
// all its iterations, so its state carries over from one second of audio to the next.
void corvaneProcessor (benchmark::State& state, int blockSize, bool link, float mix, Level level)
{
    CorvaneAudioProcessor processor;
    auto setParameter = [&] (const char* id, float value)
    {
        // The id must exist in the parameter tree, as the pointer is used unchecked. The
        // host-facing setter takes a normalised value, so plain values such as a mix of 50 are
        // converted first.
        auto* parameter = processor.apvts.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    };
    setParameter ("link", link ? 1.0f : 0.0f);
    setParameter ("mix", mix);
    processor.prepareToPlay (sampleRate, blockSize);

    juce::MidiBuffer midi;
    runSecondOfAudio (state, level, blockSize, [&] (juce::AudioBuffer<float>& block) { processor.processBlock (block, midi); });
}

// Driven as a plug-in would drive it: settings each block, denormals off, Corvane's defaults.
void juceLimiter (benchmark::State& state, int blockSize, Level level)
{
    juce::dsp::Limiter<float> limiter;
    limiter.prepare ({ sampleRate, (juce::uint32) blockSize, 2 });

    runSecondOfAudio (state, level, blockSize, [&] (juce::AudioBuffer<float>& block)
    {
        juce::ScopedNoDenormals noDenormals;
        // Set inside the callback so that the cost of updating the settings is timed with every
        // block.
        limiter.setThreshold (-6.0f);
        limiter.setRelease (100.0f);
        juce::dsp::AudioBlock<float> audio (block);
        limiter.process (juce::dsp::ProcessContextReplacing<float> (audio));
    });
}

// What bounds the engine: one detector chain alone is a serial recurrence, so its time per sample is
// its latency, and the interleaved limiter cannot go below one such chain per frame. Above the
// threshold each of the four chains per frame also calls powf.
void oneDetectorChain (benchmark::State& state, Level level)
{
    juce::dsp::Compressor<float> stage;
    stage.setThreshold (-6.0f);
    // A ratio of r gives the gain an exponent of 1/r - 1, here 0.001 - 1 = -0.999, one of the two
    // exponents fourPowfPerFrame uses.
    stage.setRatio (1000.0f);
    stage.setAttack (0.001f);
    stage.setRelease (100.0f);
    stage.prepare ({ sampleRate, (juce::uint32) numFrames, 1 });

    const auto* input = signalFor (level).getReadPointer (0);
    // Accumulates over all iterations and is consumed after the loop, which keeps the per-sample
    // calls from being optimised away.
    auto sum = 0.0f;

    for (auto _ : state)
    {
        juce::ScopedNoDenormals noDenormals;
        for (int i = 0; i < numFrames; ++i)
            sum += stage.processSample (0, input[i]);
    }

    benchmark::DoNotOptimize (sum);
    state.counters["sample"] = benchmark::Counter (numFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Times the powf calls without any envelope recurrence. The exponents -0.75 and -0.999 belong to
// ratios of 4 and 1000.
void fourPowfPerFrame (benchmark::State& state)
{
    const auto* input = signalFor (Level::above).getReadPointer (0);
    auto sum = 0.0f;

    for (auto _ : state)
        for (int i = 0; i < numFrames; ++i)
        {
            // Adding 1 keeps the base at 1 or more, so a zero sample cannot produce an infinite
            // negative power. The 1.1 factor below gives calls with the same exponent different
            // arguments, so they cannot be merged.
            const auto x = std::abs (input[i]) + 1.0f;
            sum += std::pow (x, -0.75f) + std::pow (x * 1.1f, -0.75f) + std::pow (x, -0.999f) + std::pow (x * 1.1f, -0.999f);
        }

    benchmark::DoNotOptimize (sum);
    state.counters["frame"] = benchmark::Counter (numFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Case
{
    // Both must match the registered benchmark names exactly, since printSummary looks figures up
    // by them. Four cases share each floor, because the JUCE limiter has no link or mix setting.
    std::string name, floorName;
    int blockSize;
    bool link;
    float mix;
    Level level;
};

struct Figures
{
    double cpuSecondsPerIteration = 0.0;
    bool fromMedian = false;
};

// Prints as usual and keeps each benchmark's CPU time: the median when repeated, else the single run.
class KeepingReporter : public benchmark::ConsoleReporter
{
public:
    // Keyed by the name given at registration, without the suffixes the library adds for
    // repetitions or aggregates.
    std::map<std::string, Figures> figures;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
        {
            // The adjusted time is in the run's own unit, so 2.5 with milliseconds becomes 2.5 /
            // 1000 = 0.0025 s.
            const auto seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier (run.time_unit);
            auto& kept = figures[run.run_name.function_name];

            // A median replaces whatever is stored, and a single run never replaces a median, so
            // the order of arrival does not matter.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                kept = { seconds, true };
            else if (run.run_type == Run::RT_Iteration && ! kept.fromMedian)
                kept = { seconds, false };
        }
    }
};

void printSummary (const std::vector<Case>& cases, const std::map<std::string, Figures>& figures)
{
    auto nsPerFrame = [] (const Figures& f) { return f.cpuSecondsPerIteration * 1.0e9 / numFrames; };
    auto realTimeFactor = [] (const Figures& f) { return (numFrames / sampleRate) / f.cpuSecondsPerIteration; };

    // The first entry speaks for all of them, because no benchmark here sets its own repetition
    // count.
    std::printf ("\nCorvane against juce::dsp::Limiter<float> (CPU time%s)\n",
                 ! figures.empty() && figures.begin()->second.fromMedian ? ", medians" : "");
    std::printf ("%6s %5s %4s %6s | %9s %9s | %9s %9s | %6s\n", "block", "link", "mix", "signal",
                 "ns/frame", "RT factor", "floor ns", "floor RT", "ratio");

    for (const auto& c : cases)
    {
        // Either name can be missing when a filter is given on the command line. A row needs both,
        // as the ratio divides Corvane's CPU time by the floor's: below 1, Corvane uses less.
        const auto own = figures.find (c.name), base = figures.find (c.floorName);
        if (own == figures.end() || base == figures.end())
            continue; // filtered out

        std::printf ("%6d %5s %4.0f %6s | %9.2f %9.0f | %9.2f %9.0f | %6.3f\n", c.blockSize, c.link ? "on" : "off", c.mix,
                     nameOf (c.level), nsPerFrame (own->second), realTimeFactor (own->second),
                     nsPerFrame (base->second), realTimeFactor (base->second),
                     own->second.cpuSecondsPerIteration / base->second.cpuSecondsPerIteration);
    }
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // the parameter tree runs a timer

    std::vector<Case> cases;

    for (const auto blockSize : { 32, 128, 512, 2048 })
        for (const auto level : { Level::below, Level::above })
        {
            // Yields names such as "JuceLimiter/block:128/signal:below" and
            // "Corvane/block:128/signal:below/link:on/mix:100".
            const auto suffix = "/block:" + std::to_string (blockSize) + "/signal:" + nameOf (level);
            const auto floorName = "JuceLimiter" + suffix;

            // Registered just ahead of its four Corvane cases, so by default they run close
            // together in time.
            benchmark::RegisterBenchmark (floorName.c_str(), juceLimiter, blockSize, level)->Unit (benchmark::kMillisecond);

            for (const auto link : { true, false })
                for (const auto mix : { 100.0f, 50.0f })
                {
                    auto name = std::string ("Corvane") + suffix + (link ? "/link:on" : "/link:off")
                              + "/mix:" + std::to_string ((int) mix);
                    benchmark::RegisterBenchmark (name.c_str(), corvaneProcessor, blockSize, link, mix, level)->Unit (benchmark::kMillisecond);
                    cases.push_back ({ name, floorName, blockSize, link, mix, level });
                }
        }

    for (const auto level : { Level::below, Level::above })
        benchmark::RegisterBenchmark ((std::string ("Bound/one_detector_chain/signal:") + nameOf (level)).c_str(),
                                      oneDetectorChain, level)->Unit (benchmark::kMillisecond);
    benchmark::RegisterBenchmark ("Bound/four_powf_per_frame", fourPowfPerFrame)->Unit (benchmark::kMillisecond);

    // Removes the flags the library knows from argv, so whatever remains is reported as an error
    // before anything runs.
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // Must outlive the run, as the summary reads its figures afterwards.
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    printSummary (cases, reporter.figures);
    return 0;
}
