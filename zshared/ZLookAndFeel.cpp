/*
 * Supplies the colours and the rotary drawing for the controls that use this look. The constructor
 * copies palette entries into the look's colour table, and drawRotarySlider reads them back
 * through the slider, so a colour set on one slider overrides the table.
 */
#include "zshared/ZLookAndFeel.h"

#include <cmath>

namespace zshared
{
ZLookAndFeel::ZLookAndFeel (const Palette& palette)
{
    setColour (juce::Slider::rotarySliderFillColourId, palette.accent);
    setColour (juce::Slider::rotarySliderOutlineColourId, palette.track);
    setColour (juce::Slider::textBoxTextColourId, palette.text);
    setColour (juce::Slider::textBoxBackgroundColourId, palette.background);
    setColour (juce::Slider::textBoxOutlineColourId, palette.outline);

    setColour (juce::ComboBox::backgroundColourId, palette.background);
    setColour (juce::ComboBox::outlineColourId, palette.outline);
    setColour (juce::ComboBox::textColourId, palette.text);
    setColour (juce::ComboBox::arrowColourId, palette.textDim);

    setColour (juce::PopupMenu::backgroundColourId, palette.background);
    setColour (juce::PopupMenu::textColourId, palette.text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, palette.accent);
    setColour (juce::PopupMenu::highlightedTextColourId, palette.highlightText);

    setColour (juce::ToggleButton::textColourId, palette.text);
    setColour (juce::ToggleButton::tickColourId, palette.accent);

    // Captions such as ZKnob's take this dim colour, while a slider's value box gets its text from
    // textBoxTextColourId.
    setColour (juce::Label::textColourId, palette.textDim);
}

ZLookAndFeel::~ZLookAndFeel() = default;

void ZLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                                     float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider)
{
    const auto centreX = (float) x + (float) width * 0.5f;
    const auto centreY = (float) y + (float) height * 0.5f;
    // The smaller side sets the radius, so the dial stays round: 84 by 60 gives 20.4, leaving room
    // for the stroke.
    const auto radius = (float) juce::jmin (width, height) * 0.34f;
    // Maps the 0 to 1 position linearly onto the sweep: from 1.2 pi to 2.8 pi, 0.5 gives 2 pi,
    // straight up.
    const auto valueAngle = rotaryStartAngle + sliderPosProportional * (rotaryEndAngle - rotaryStartAngle);

    // A disabled knob fades by the same amount whatever transparency its colours carry.
    const auto opacity = slider.isEnabled() ? 1.0f : 0.35f;
    const juce::PathStrokeType stroke (2.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path trackArc;
    trackArc.addCentredArc (centreX, centreY, radius, radius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (slider.findColour (juce::Slider::rotarySliderOutlineColourId).withAlpha (opacity));
    g.strokePath (trackArc, stroke);

    const auto fill = slider.findColour (juce::Slider::rotarySliderFillColourId).withAlpha (opacity);

    juce::Path valueArc;
    // Drawn after the full track and on the same radius, so it covers the part up to the value.
    valueArc.addCentredArc (centreX, centreY, radius, radius, 0.0f, rotaryStartAngle, valueAngle, true);
    g.setColour (fill);
    g.strokePath (valueArc, stroke);

    const auto dotDistance = radius * 0.72f;
    // Angles run clockwise from twelve o'clock and y grows downwards, hence sine for x and minus
    // cosine for y. Taking off 2.5, half the dot's width, centres it; it uses the fill colour
    // still set from the arc.
    g.fillEllipse (centreX + dotDistance * std::sin (valueAngle) - 2.5f,
                   centreY - dotDistance * std::cos (valueAngle) - 2.5f,
                   5.0f, 5.0f);
}
} // namespace zshared
