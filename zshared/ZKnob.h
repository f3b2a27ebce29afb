#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace zshared
{
/** A captioned rotary knob bound to one parameter: dial, read-only value box and caption, top to
    bottom. Range, value text and the double-click default all come from the parameter. */
class ZKnob : public juce::Component
{
public:
    /** `state` and `lookAndFeelToUse` must outlive the knob. An empty `tooltipText` uses the caption. */
    ZKnob (juce::AudioProcessorValueTreeState& state, const juce::String& parameterID, const juce::String& labelText,
           juce::LookAndFeel& lookAndFeelToUse, const juce::String& tooltipText);
    ~ZKnob() override;

    void resized() override;

private:
    juce::Slider slider;
    juce::Label label;
    // Declared last so it is destroyed first, while the slider it watches still exists.
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZKnob)
};
} // namespace zshared
