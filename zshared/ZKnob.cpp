/*
 * Builds a dial with its caption and ties the dial to one plugin parameter. The constructor styles
 * both child components and then attaches the slider, after which value changes pass both ways
 * without code here; resized() only shares out the space.
 */
#include "zshared/ZKnob.h"

namespace zshared
{
ZKnob::ZKnob (juce::AudioProcessorValueTreeState& state, const juce::String& parameterID, const juce::String& labelText,
              juce::LookAndFeel& lookAndFeelToUse, const juce::String& tooltipText)
{
    const auto helpText = tooltipText.isNotEmpty() ? tooltipText : labelText;

    slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    slider.setLookAndFeel (&lookAndFeelToUse);
    slider.setName (labelText + " " + parameterID);
    slider.setHelpText (helpText);
    slider.setTextBoxStyle (juce::Slider::TextBoxBelow, true, 84, 16);
    slider.setTooltip (helpText);
    addAndMakeVisible (slider);

    // Attaching takes over the slider's range and text conversion and loads the parameter's
    // current value, so a range set above would be overwritten.
    attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, parameterID, slider);

    label.setText (labelText, juce::dontSendNotification);
    label.setFont (juce::Font (juce::FontOptions (11.0f).withStyle ("Bold")));
    label.setJustificationType (juce::Justification::centred);
    // The caption is only a name: a click on it must not reach anything.
    label.setInterceptsMouseClicks (false, false);
    label.setLookAndFeel (&lookAndFeelToUse);
    addAndMakeVisible (label);
}

ZKnob::~ZKnob() = default;

void ZKnob::resized()
{
    auto bounds = getLocalBounds();
    // A seventh of the height, held to 14 to 18 pixels: 70 gives 14, 112 gives 16, 140 gives 18.
    const auto captionHeight = juce::jlimit (14, 18, getHeight() / 7);

    label.setBounds (bounds.removeFromBottom (captionHeight));
    slider.setBounds (bounds);
}
} // namespace zshared
