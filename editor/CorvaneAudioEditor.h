#pragma once

#include "processor/CorvaneAudioProcessor.h"
#include "zshared/Palette.h"
#include "zshared/ZKnob.h"
#include "zshared/ZLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** Corvane's window content: title, four knobs, the link switch and the gain-reduction and output
    meters, polled from the processor 30 times a second. */
class CorvaneAudioEditor : public juce::AudioProcessorEditor,
                           private juce::Timer
{
public:
    /** A vertical bar filled from the bottom by a level in [0, 1], with its caption underneath. */
    class Meter : public juce::Component
    {
    public:
        /** `palette` must outlive the meter. A solid fill draws one colour; otherwise the bar fades
            from its foot to its top. */
        Meter (const juce::String& caption, bool solidFill, const zshared::Palette& palette);
        ~Meter() override;

        void paint (juce::Graphics& g) override;

        /** Does not repaint; the owner does that once it has set everything. */
        void setLevel (float newLevel) noexcept { level = newLevel; }
        float getLevel() const noexcept { return level; }

    private:
        const bool solidFill;
        const juce::String caption;
        float level = 0.0f;
        const zshared::Palette& palette;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Meter)
    };

    explicit CorvaneAudioEditor (CorvaneAudioProcessor& processorToEdit);
    ~CorvaneAudioEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;

    // Construction order is declaration order, and it matters: the palette feeds the look and feel,
    // the look and feel outlives every component that points at it, each attachment dies before its control.
    CorvaneAudioProcessor& processorRef;
    juce::AudioProcessorValueTreeState& stateRef;
    zshared::Palette palette;
    zshared::ZLookAndFeel editorLookAndFeel;

    juce::Label titleLabel;
    juce::Label subtitleLabel;

    zshared::ZKnob thresholdKnob;
    zshared::ZKnob releaseKnob;
    zshared::ZKnob makeupKnob;
    zshared::ZKnob mixKnob;

    juce::ToggleButton linkButton;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> linkAttachment;

    Meter reductionMeter;
    Meter outputLevelMeter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CorvaneAudioEditor)
};
