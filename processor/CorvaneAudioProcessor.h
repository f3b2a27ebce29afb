#pragma once

#include "processor/TwoStageLimiter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <limits>

/** Corvane's audio processor: five parameters, a two-stage brickwall limiter with make-up
    gain and a dry/wet blend, and two meter values published once per block. */
class CorvaneAudioProcessor : public juce::AudioProcessor
{
public:
    CorvaneAudioProcessor();
    ~CorvaneAudioProcessor() override;

    const juce::String getName() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    double getTailLengthSeconds() const override;

    bool hasEditor() const override;
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    juce::AudioProcessorValueTreeState apvts;

    /** Both in [0, 1]; written by the audio thread at the end of each block, read by the editor. */
    std::atomic<float> gainReductionMeter { 0.0f };
    std::atomic<float> outputMeter { 0.0f };

protected:
    bool canApplyBusesLayout (const BusesLayout& layouts) const override;

private:
    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    void limitChannelsInTurn (juce::AudioBuffer<float>& buffer, int numChannels) noexcept;
    bool prepareDryBuffer (int numSamples) noexcept;
    float applyMakeupAndBlend (juce::AudioBuffer<float>& buffer, int numChannels, float makeupGain, float mix) noexcept;

    TwoStageLimiter limiter;

    // The settings the limiter holds; NaN until the first block, so that block always applies them.
    float appliedThreshold = std::numeric_limits<float>::quiet_NaN();
    float appliedRelease = std::numeric_limits<float>::quiet_NaN();

    // Looked up once, so the audio thread never searches the parameter tree by name.
    std::atomic<float>& linkValue;
    std::atomic<float>& thresholdValue;
    std::atomic<float>& releaseValue;
    std::atomic<float>& makeupValue;
    std::atomic<float>& mixValue;

    // Sized in prepareToPlay, so processBlock need not allocate.
    juce::AudioBuffer<float> dryBuffer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CorvaneAudioProcessor)
};
