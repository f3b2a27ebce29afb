// Feeds arbitrary bytes to setStateInformation. Whatever the blob, no crash, no sanitizer report,
// every parameter stays within its range, and the next block's output stays finite.

#include "processor/CorvaneAudioProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <limits>

namespace
{
void require (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "State fuzzer: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static juce::ScopedJuceInitialiser_GUI juceInitialiser;

    CorvaneAudioProcessor processor;
    processor.setStateInformation (data, (int) juce::jmin (size, (std::size_t) std::numeric_limits<int>::max()));

    for (auto* parameter : processor.getParameters())
    {
        auto* withId = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        require (withId != nullptr, "a parameter without a range");

        const auto raw = processor.apvts.getRawParameterValue (withId->paramID)->load();
        const auto& range = withId->getNormalisableRange();
        require (std::isfinite (raw), "a parameter is not finite");
        require (raw >= range.start && raw <= range.end, "a parameter left its range");
    }

    processor.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> block (2, 64);
    juce::MidiBuffer midi;

    for (int i = 0; i < 64; ++i)
        for (int channel = 0; channel < 2; ++channel)
            block.setSample (channel, i, i % 2 == 0 ? 1.5f : -1.5f);

    processor.processBlock (block, midi);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 64; ++i)
            require (std::isfinite (block.getSample (channel, i)), "the output is not finite");

    return 0;
}
