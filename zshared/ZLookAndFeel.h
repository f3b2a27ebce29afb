#pragma once

#include "zshared/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zshared
{
/** A light, flat look: palette colours in the colour table, and rotary sliders drawn as two thin
    arcs and a dot. Everything else is LookAndFeel_V4's drawing. */
class ZLookAndFeel : public juce::LookAndFeel_V4
{
public:
    /** Copies the colours; the palette may change or go away afterwards. */
    explicit ZLookAndFeel (const Palette& palette);
    ~ZLookAndFeel() override;

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZLookAndFeel)
};
} // namespace zshared
