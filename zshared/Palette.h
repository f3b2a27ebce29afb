#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zshared
{
/** An editor's colour set. The owner fills it; ZLookAndFeel copies what it needs at construction,
    and components that paint by hand read it directly. */
struct Palette
{
    juce::Colour panel;
    juce::Colour outline;
    juce::Colour text;
    juce::Colour textDim;
    juce::Colour accent;
    juce::Colour track;
    juce::Colour background;
    juce::Colour highlightText;
};
} // namespace zshared
