// DeliveryLimiter against the plug-in's limiter as renders run it (MultichannelLimiter, default
// settings, 512-frame blocks), on the same stereo material in the same run: a dense mix well under
// the ceiling; the same mix just under it (nothing limited, but the crests between samples must all
// be computed to know); and 8 dB louder, where its peaks are limited. At 48 kHz, and at 44.1 kHz,
// where the limiter reads four times as many points between samples. Each iteration processes ten
// seconds; the summary gives the CPU of ten minutes and the ratio.

#include "render/limiters/DeliveryLimiter.h"
#include "render/limiters/MultichannelLimiter.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace
{
constexpr double seconds = 10.0;
constexpr int blockSize = 512;
constexpr double rates[] { 48000.0, 44100.0 };

enum class Level { under, near, over };
constexpr Level levels[] { Level::under, Level::near, Level::over };

const char* nameOf (Level level) { return level == Level::under ? "under" : level == Level::near ? "near" : "over"; }

// A chord, noise and a kick every half second, peaking near -6 dBFS; 4.7 dB louder, its true peak
// just under the limiter's -1 dBTP; or 8 dB louder.
juce::AudioBuffer<float> makeMix (Level level, double sampleRate)
{
    constexpr auto pi = juce::MathConstants<double>::pi;
    const auto numFrames = (int) (seconds * sampleRate);
    juce::AudioBuffer<float> audio (2, numFrames);
    juce::Random random (34);
    const auto gain = juce::Decibels::decibelsToGain (level == Level::under ? 0.0 : level == Level::near ? 4.7 : 8.0);

    for (int i = 0; i < numFrames; ++i)
    {
        const auto t = i / sampleRate, sinceKick = std::fmod (t, 0.5);
        const auto kick = 0.3 * std::exp (-sinceKick / 0.05) * std::sin (2.0 * pi * 55.0 * sinceKick);

        for (int channel = 0; channel < 2; ++channel)
        {
            auto chord = 0.0;
            for (const auto hz : { 110.0, 220.0, 277.2, 329.6 })
                chord += 0.05 * std::sin (2.0 * pi * hz * (channel == 0 ? 1.0 : 1.003) * t);

            audio.setSample (channel, i, (float) (gain * (chord + kick + 0.05 * (random.nextDouble() * 2.0 - 1.0))));
        }
    }

    return audio;
}

// Made once each, before any timing.
const juce::AudioBuffer<float>& mixFor (Level level, double sampleRate)
{
    static std::map<std::pair<int, int>, juce::AudioBuffer<float>> made;
    const auto key = std::make_pair ((int) level, (int) sampleRate);

    if (made.count (key) == 0)
        made[key] = makeMix (level, sampleRate);

    return made[key];
}

// Restores the input outside the timing, then hands it over block by block.
template <typename Process>
void run (benchmark::State& state, Level level, double sampleRate, Process&& process)
{
    const auto& input = mixFor (level, sampleRate);
    const auto numFrames = input.getNumSamples();
    juce::AudioBuffer<float> work (2, numFrames);

    for (auto _ : state)
    {
        state.PauseTiming();
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::copy (work.getWritePointer (channel), input.getReadPointer (channel), numFrames);
        state.ResumeTiming();

        for (int start = 0; start < numFrames; start += blockSize)
        {
            juce::AudioBuffer<float> block (work.getArrayOfWritePointers(), 2, start, juce::jmin (blockSize, numFrames - start));
            process (block);
        }

        benchmark::DoNotOptimize (work.getWritePointer (0));
        benchmark::ClobberMemory();
    }

    state.counters["frame"] = benchmark::Counter (numFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void pluginLimiter (benchmark::State& state, Level level, double sampleRate)
{
    MultichannelLimiter limiter (2);
    limiter.prepare ({}, sampleRate, blockSize);
    run (state, level, sampleRate, [&] (juce::AudioBuffer<float>& block) { limiter.processBlock (block); });
}

void deliveryLimiter (benchmark::State& state, Level level, double sampleRate)
{
    DeliveryLimiter limiter;
    limiter.prepare ({ sampleRate, (juce::uint32) blockSize, 2 }, {});
    std::vector<float> gains ((size_t) blockSize);
    auto leastGain = 1.0f;

    run (state, level, sampleRate, [&] (juce::AudioBuffer<float>& block)
    {
        juce::dsp::AudioBlock<float> audio (block);
        limiter.process (juce::dsp::ProcessContextReplacing<float> (audio), gains.data());
        leastGain = std::min (leastGain, *std::min_element (gains.begin(), gains.begin() + block.getNumSamples()));
    });

    // Whether the material was limited at all: 1 means not.
    state.counters["least_gain"] = leastGain;
}

// Prints as usual and keeps each benchmark's CPU time: the median when repeated, else the single run.
class KeepingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, std::pair<double, bool>> seconds; // per iteration, from a median

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& r : runs)
        {
            const auto perIteration = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier (r.time_unit);
            auto& kept = seconds[r.run_name.function_name];

            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                kept = { perIteration, true };
            else if (r.run_type == Run::RT_Iteration && ! kept.second)
                kept = { perIteration, false };
        }
    }
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // the plug-in's parameter tree runs a timer

    const auto nameOfCase = [] (const char* limiter, Level level, double sampleRate)
    {
        return std::string (limiter) + "/rate:" + std::to_string ((int) sampleRate) + "/signal:" + nameOf (level);
    };

    for (const auto sampleRate : rates)
        for (const auto level : levels)
        {
            mixFor (level, sampleRate);
            benchmark::RegisterBenchmark (nameOfCase ("PluginLimiter", level, sampleRate).c_str(), pluginLimiter, level, sampleRate)
                ->Unit (benchmark::kMillisecond);
            benchmark::RegisterBenchmark (nameOfCase ("DeliveryLimiter", level, sampleRate).c_str(), deliveryLimiter, level, sampleRate)
                ->Unit (benchmark::kMillisecond);
        }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    // Ten minutes are sixty iterations of ten seconds.
    std::printf ("\nTen minutes of stereo, CPU seconds\n%6s %6s | %10s %10s | %6s\n", "kHz", "signal", "plug-in", "delivery", "ratio");

    for (const auto sampleRate : rates)
        for (const auto level : levels)
        {
            const auto plugin = reporter.seconds.find (nameOfCase ("PluginLimiter", level, sampleRate));
            const auto delivery = reporter.seconds.find (nameOfCase ("DeliveryLimiter", level, sampleRate));

            if (plugin != reporter.seconds.end() && delivery != reporter.seconds.end())
                std::printf ("%6.1f %6s | %10.3f %10.3f | %6.3f\n", sampleRate / 1000.0, nameOf (level), 60.0 * plugin->second.first,
                             60.0 * delivery->second.first, delivery->second.first / plugin->second.first);
        }

    return 0;
}
