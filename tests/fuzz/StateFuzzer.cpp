// Feeds arbitrary bytes to setStateInformation. Whatever the blob, no crash, no sanitizer report,
// every parameter stays within its range, and the next block's output stays finite.
//
// One processor serves every input: building one per input took most of the run's time. Each
// input still meets the processor in one and the same state, so that nothing it finds depends on
// the inputs before it, and a failing input fails again on its own:
// - Every parameter goes to the far end of its range and back to its default. A parameter that the
//   next blob leaves out keeps its default, as in a fresh processor, and the trip away means that
//   JUCE's "approximately equal, so unchanged" shortcuts cannot keep a near-default value that the
//   last blob left behind. The values are checked against the first reset's before every input.
// - The parameter tree is replaced by a copy of a fresh processor's. setStateInformation only ever
//   swaps the whole tree, so nothing of the last blob's tree (unknown children and properties,
//   duplicates) stays attached.
// - A silent block at the defaults leaves the limiter holding the default settings, and the prepare
//   before the checked block clears its detectors and gain ramp: every checked block starts from a
//   processor that has played at the defaults, as one in a host does before a state is loaded.
// - No message loop runs here, so the tree's timer never fires: JUCE writes the tree only inside
//   replaceState, synchronously, and nothing is left pending from one input to the next.
// The reset runs at the end of each input, so that what an input allocates is freed within it and
// libFuzzer's per-input leak check does not take the previous input's tree for a leak.

#include "processor/CorvaneAudioProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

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

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 64;

struct ReusedProcessor
{
    ReusedProcessor()
    {
        for (auto* parameter : processor.getParameters())
        {
            auto* withId = dynamic_cast<juce::RangedAudioParameter*> (parameter);
            require (withId != nullptr, "a parameter without a range");
            parameters.emplace_back (withId, processor.apvts.getRawParameterValue (withId->paramID));
        }

        freshTree = processor.apvts.copyState();
        resetToDefaults();

        for (const auto& [parameter, raw] : parameters)
            defaults.push_back (raw->load());
    }

    void resetToDefaults()
    {
        processor.apvts.replaceState (freshTree.createCopy());

        for (const auto& [parameter, raw] : parameters)
        {
            const auto defaultValue = parameter->getDefaultValue();
            parameter->setValueNotifyingHost (defaultValue < 0.5f ? 1.0f : 0.0f);
            parameter->setValueNotifyingHost (defaultValue);
        }

        processor.prepareToPlay (sampleRate, blockSize);
        block.clear();
        processor.processBlock (block, midi);
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    CorvaneAudioProcessor processor;
    std::vector<std::pair<juce::RangedAudioParameter*, std::atomic<float>*>> parameters;
    std::vector<float> defaults;
    juce::ValueTree freshTree;
    juce::AudioBuffer<float> block { 2, blockSize };
    juce::MidiBuffer midi;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static ReusedProcessor reused;
    auto& processor = reused.processor;

    for (size_t i = 0; i < reused.parameters.size(); ++i)
        require (juce::exactlyEqual (reused.parameters[i].second->load(), reused.defaults[i]),
                 "the reset between inputs did not restore a default");

    processor.setStateInformation (data, (int) juce::jmin (size, (std::size_t) std::numeric_limits<int>::max()));

    for (const auto& [parameter, raw] : reused.parameters)
    {
        const auto value = raw->load();
        const auto& range = parameter->getNormalisableRange();
        require (std::isfinite (value), "a parameter is not finite");
        require (value >= range.start && value <= range.end, "a parameter left its range");
    }

    processor.prepareToPlay (sampleRate, blockSize);
    auto& block = reused.block;

    for (int i = 0; i < blockSize; ++i)
        for (int channel = 0; channel < 2; ++channel)
            block.setSample (channel, i, i % 2 == 0 ? 1.5f : -1.5f);

    processor.processBlock (block, reused.midi);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
            require (std::isfinite (block.getSample (channel, i)), "the output is not finite");

    reused.resetToDefaults();
    return 0;
}
