#pragma once

#include "render/report/PlotContent.h"
#include "render/report/PlotScene.h"

#include <optional>
#include <string>

/** The loudness picture as a file: laid out by PlotLayout, then drawn offscreen into an image and
    written as PNG, or written as SVG text from the same shapes. Nothing here needs a display: the
    image is JUCE's software renderer's, and the fonts are found through fontconfig's folders. */
class LoudnessPlot
{
public:
    enum class Format { png, svg };

    /** PNG or SVG by the name's extension (either case); none for any other name. */
    static std::optional<Format> formatOfName (const std::string& path);

    static juce::Image drawImage (const PlotScene& scene);
    static juce::String svgText (const PlotScene& scene);

    /** Lays the picture out at the size, draws it and writes it to `path` through an
        AtomicOutputFile, in the format its name asks for; the cause on failure. */
    static juce::Result write (const PlotContent& content, int width, int height, const std::string& path, bool replaceExisting);
};
