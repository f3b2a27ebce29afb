#include "render/limiters/LimiterSettings.h"

#include "render/files/FileDescriptorInputStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
// Saved states are a few hundred bytes; anything this large is not one.
constexpr juce::int64 largestStateFile = 1 << 20;

// A value the parameter already holds, to its step, is left alone: the default's raw value is
// its normalised round trip, a hair away from the number itself, and "--release 100" must
// render exactly as no option at all.
void setParameter (CorvaneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    jassert (parameter != nullptr);
    const auto& range = parameter->getNormalisableRange();
    const auto current = processor.apvts.getRawParameterValue (id)->load();

    if (! juce::exactlyEqual (range.snapToLegalValue (value), range.snapToLegalValue (current)))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}
} // namespace

juce::Result LimiterSettings::loadState (const std::string& path, juce::MemoryBlock& blob)
{
    struct stat info {};

    // Looked at before it is opened: opening a FIFO or a device can wait or have effects of its own.
    if (::stat (path.c_str(), &info) != 0)
        return juce::Result::fail (errno == ENOENT ? juce::String ("no such file") : juce::String (std::strerror (errno)));

    if (S_ISDIR (info.st_mode))
        return juce::Result::fail ("is a folder, not a state file");

    if (! S_ISREG (info.st_mode))
        return juce::Result::fail ("is not a regular file");

    if (info.st_size > largestStateFile)
        return juce::Result::fail ("not a state file saved by Corvane (too large)");

    const auto descriptor = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);

    if (descriptor < 0)
        return juce::Result::fail ("cannot be read: " + juce::String (std::strerror (errno)));

    // Read to the end, a byte past the limit: a file that grew since is still seen as too large.
    FileDescriptorInputStream stream (descriptor, (juce::int64) info.st_size);
    blob.reset();

    if (stream.readIntoMemoryBlock (blob, largestStateFile + 1) > largestStateFile)
        return juce::Result::fail ("not a state file saved by Corvane (too large)");

    if (blob.isEmpty())
        return juce::Result::fail ("empty file");

    const auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());

    if (xml == nullptr)
        return juce::Result::fail ("not a state file saved by Corvane");

    CorvaneAudioProcessor processor;

    if (! xml->hasTagName (processor.apvts.state.getType()))
        return juce::Result::fail ("not a state file saved by Corvane (its settings are not Corvane's)");

    // The processor replaces its parameter tree only for a blob it can use; otherwise it keeps
    // the defaults without a word, which for a render would be a silent wrong result.
    const auto before = processor.apvts.state;
    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    if (processor.apvts.state == before)
        return juce::Result::fail ("a state file that cannot be used: it holds no setting Corvane knows");

    return juce::Result::ok();
}

void LimiterSettings::applyTo (CorvaneAudioProcessor& processor) const
{
    if (state)
        processor.setStateInformation (state->getData(), (int) state->getSize());

    if (link)      setParameter (processor, "link", *link ? 1.0f : 0.0f);
    if (threshold) setParameter (processor, "threshold", *threshold);
    if (release)   setParameter (processor, "release", *release);
    if (makeup)    setParameter (processor, "makeup", *makeup);
    if (mix)       setParameter (processor, "mix", *mix);
}

bool LimiterSettings::isLinked() const
{
    if (link)
        return *link;

    CorvaneAudioProcessor processor;
    applyTo (processor);
    return processor.apvts.getRawParameterValue ("link")->load() >= 0.5f;
}

LimiterSettings LimiterSettings::withThreshold (std::optional<float> foundThreshold) const
{
    auto used = *this;

    if (foundThreshold)
        used.threshold = foundThreshold;

    return used;
}
