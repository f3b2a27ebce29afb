#pragma once

#include "processor/CorvaneAudioProcessor.h"

#include <optional>
#include <string>

/** The settings a render starts the processor with: a saved state, then the values given on the
    command line, both applied the way a host applies them. */
class LimiterSettings
{
public:
    std::optional<juce::MemoryBlock> state;
    std::optional<float> threshold, release, makeup, mix;
    std::optional<bool> link;

    /** Reads a state file saved by the application ("Save current state..."). Fails for a file
        the processor would ignore, so that a render never silently falls back to the defaults. */
    static juce::Result loadState (const std::string& path, juce::MemoryBlock& blob);

    /** Restores the state, if any, then sets each given value through its parameter, which
        rounds it to the parameter's step as a host's automation would be. */
    void applyTo (CorvaneAudioProcessor& processor) const;

    /** Whether the channels share one detector: link on, as given or in the state, else the
        processor's default. */
    bool isLinked() const;

    /** These settings with a threshold found by a search in place of their own; none: as they are. */
    LimiterSettings withThreshold (std::optional<float> foundThreshold) const;
};
