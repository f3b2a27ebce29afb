/*
 * Builds fonts from a height and weight, and filters a scene's mixed items down to its texts.
 */
#include "render/report/PlotScene.h"

juce::Font PlotScene::fontFor (float height, bool bold)
{
    return juce::Font (juce::FontOptions (height).withStyle (bold ? "Bold" : "Regular"));
}

juce::String PlotScene::fontFamily()
{
    // The resolved typeface gives a real family name, where the font's own may be a generic
    // placeholder.
    const auto typeface = fontFor (12.0f, false).getTypefacePtr();
    return typeface != nullptr ? typeface->getName() : juce::String();
}

// Copies, in drawing order; empty if the scene holds no text.
std::vector<PlotScene::Text> PlotScene::texts() const
{
    std::vector<Text> found;

    for (const auto& item : items)
        if (const auto* text = std::get_if<Text> (&item))
            found.push_back (*text);

    return found;
}
