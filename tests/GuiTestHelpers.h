/*
 * Lets tests draw, measure and operate JUCE components without a display. A component is painted
 * into an image in memory, and the colour helpers then read that image at computed points with
 * some allowance for antialiasing. Pointer takes points in a top-level component's coordinates,
 * finds the component hit there and calls its mouse methods directly. childAt reaches a child by
 * position and type and throws on a mismatch, so a wrong lookup ends the test with a message.
 */
#pragma once

#include "zshared/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace guitest
{
// Eight colours that differ in every channel, so a colour taken from the wrong field shows.
inline zshared::Palette distinctPalette()
{
    // Designated initialisers must follow the order in which Palette declares its fields, so
    // reordering them there breaks this.
    return { .panel = juce::Colour (0xfff0f0f0),
             .outline = juce::Colour (0xff808080),
             .text = juce::Colour (0xff102030),
             .textDim = juce::Colour (0xff306090),
             .accent = juce::Colour (0xff000000),
             .track = juce::Colour (0xffc0a080),
             .background = juce::Colour (0xff204060),
             .highlightText = juce::Colour (0xff605040) };
}

// Paints a component and its children into a software image, as a window would, with no display.
inline juce::Image render (juce::Component& component)
{
    // The component needs a size first. The image starts cleared, so whatever is not painted stays
    // transparent.
    juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    component.paintEntireComponent (g, false);
    return image;
}

// Antialiasing spreads a thin stroke over neighbouring pixels; the most covered pixel near a
// point, the nearest one among equals, carries the stroke's own colour and alpha.
inline juce::Colour strongestPixelNear (const juce::Image& image, juce::Point<float> point, int reach = 1)
{
    // floor finds the pixel that contains the point, also left of or above the image: -0.5 gives
    // -1, where a plain cast would give 0.
    const juce::Point<int> home { (int) std::floor (point.x), (int) std::floor (point.y) };
    std::vector<juce::Point<int>> offsets;

    // A reach of 1 gives nine offsets, a reach of 0 only the home pixel.
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx)
            offsets.push_back ({ dx, dy });

    // Nearest first: with the strict comparison below, the first of several equally opaque pixels
    // wins. The stable sort keeps equal distances in row order, so the choice is repeatable.
    std::stable_sort (offsets.begin(), offsets.end(),
                      [] (auto a, auto b) { return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y; });

    // Starts as transparent black, which is also the result when every pixel in reach is
    // transparent or outside the image.
    juce::Colour strongest;

    for (const auto offset : offsets)
    {
        const auto p = home + offset;

        if (juce::isPositiveAndBelow (p.x, image.getWidth()) && juce::isPositiveAndBelow (p.y, image.getHeight()))
            if (const auto pixel = image.getPixelAt (p.x, p.y); pixel.getAlpha() > strongest.getAlpha())
                strongest = pixel;
    }

    return strongest;
}

inline bool sameRgb (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    // Alpha is ignored, and each channel may be off by the tolerance itself.
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

// Where on a circle a rotary angle points: clockwise from twelve o'clock.
inline juce::Point<float> pointOnCircle (juce::Point<float> centre, float radius, float angle)
{
    // y grows downwards, hence the minus: angle 0 lies straight above the centre, and a quarter
    // turn lies to its right.
    return { centre.x + radius * std::sin (angle), centre.y - radius * std::cos (angle) };
}

// Mouse gestures delivered the way the framework does: to whichever component is under the point.
class Pointer
{
public:
    explicit Pointer (juce::Component& topLevel) : top (topLevel) {}

    // Invisible components are not found, and one that lets clicks through yields to what is
    // behind it. Null means nothing was hit, and the gestures then do nothing.
    juce::Component* componentAt (juce::Point<int> point) const { return top.getComponentAt (point); }

    void drag (juce::Point<int> from, juce::Point<int> to)
    {
        if (auto* target = componentAt (from))
        {
            // The component pressed receives the whole gesture, even if the end point lies outside
            // it. Every event keeps `start` as its press position, so the distance dragged can be
            // measured.
            const auto start = target->getLocalPoint (&top, from).toFloat();
            const auto end = target->getLocalPoint (&top, to).toFloat();
            target->mouseDown (event (*target, start, start, 1, false));
            target->mouseDrag (event (*target, end, start, 1, true));
            target->mouseUp (event (*target, end, start, 1, true));
        }
    }

    void doubleClick (juce::Point<int> at)
    {
        if (auto* target = componentAt (at))
        {
            const auto position = target->getLocalPoint (&top, at).toFloat();
            // JUCE reports a double-click after the second release, so both presses are played in
            // full first, with click counts 1 and 2.
            for (int clicks = 1; clicks <= 2; ++clicks)
            {
                target->mouseDown (event (*target, position, position, clicks, false));
                target->mouseUp (event (*target, position, position, clicks, false));
            }
            target->mouseDoubleClick (event (*target, position, position, 2, false));
        }
    }

private:
    static juce::MouseEvent event (juce::Component& target, juce::Point<float> position, juce::Point<float> downPosition,
                                   int clicks, bool dragged)
    {
        const auto now = juce::Time::getCurrentTime();
        return { juce::Desktop::getInstance().getMainMouseSource(), position,
                 juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                 juce::MouseInputSource::defaultTiltY, &target, &target, now, downPosition, now, clicks, dragged };
    }

    juce::Component& top;
};

template <typename ComponentType>
ComponentType& childAt (juce::Component& parent, int index)
{
    if (auto* child = dynamic_cast<ComponentType*> (parent.getChildComponent (index)))
        return *child;

    throw std::logic_error ("child " + std::to_string (index) + " is missing or of another type");
}
} // namespace guitest
