#pragma once

#include <juce_graphics/juce_graphics.h>

#include <variant>
#include <vector>

/** A picture as a list of shapes in pixel coordinates, drawn in order: what PlotLayout lays out
    and both the PNG and the SVG writer draw, so the two formats show the same picture. */
struct PlotScene
{
    struct Fill // a filled rectangle
    {
        juce::Rectangle<float> area;
        juce::Colour colour;
    };

    struct Stroke // an open line through the points
    {
        std::vector<juce::Point<float>> points;
        juce::Colour colour;
        float thickness = 1.0f;
        float dash = 0.0f; // the length of a dash and of its gap; 0: solid
    };

    struct Shape // a filled polygon
    {
        std::vector<juce::Point<float>> points;
        juce::Colour colour;
    };

    struct Text // one line, its box measured with the font it is drawn in
    {
        juce::String text;
        juce::Rectangle<float> box;
        float fontHeight = 12.0f;
        bool bold = false;
        juce::Colour colour;
    };

    using Item = std::variant<Fill, Stroke, Shape, Text>;

    int width = 0, height = 0;
    std::vector<Item> items;

    /** The font a text is measured and drawn in. */
    static juce::Font fontFor (float height, bool bold);

    /** The family the SVG names: the one the PNG is drawn in, then any sans-serif. */
    static juce::String fontFamily();

    std::vector<Text> texts() const;
};
