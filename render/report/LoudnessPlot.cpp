/*
 * Renders a loudness picture as a PNG image or as SVG text and writes it to disk. write() picks
 * the format from the name, has PlotLayout turn the content into a PlotScene, and passes that to
 * drawImage() or svgText(). Both walk the scene's items with std::visit, Painter drawing on a
 * juce::Graphics and SvgWriter adding elements to an XML tree. The two outputs match only while
 * both visitors treat each kind of item alike.
 */
#include "render/report/LoudnessPlot.h"

#include "render/files/AtomicOutputFile.h"
#include "render/files/PathBytes.h"
#include "render/report/PlotLayout.h"

namespace
{
// Joins the points by straight lines in their order; no points give an empty path. Strokes leave
// it open, shapes close it.
juce::Path pathThrough (const std::vector<juce::Point<float>>& points, bool closed)
{
    juce::Path path;
    path.preallocateSpace ((int) points.size() * 3 + 4);

    for (size_t i = 0; i < points.size(); ++i)
    {
        if (i == 0)
            path.startNewSubPath (points[i]);
        else
            path.lineTo (points[i]);
    }

    if (closed)
        path.closeSubPath();

    return path;
}

// std::visit picks the overload by the item's type, so a new kind of item needs one here and one
// in SvgWriter.
struct Painter
{
    juce::Graphics& g;

    void operator() (const PlotScene::Fill& fill) const
    {
        g.setColour (fill.colour);
        g.fillRect (fill.area);
    }

    void operator() (const PlotScene::Stroke& stroke) const
    {
        const auto path = pathThrough (stroke.points, false);
        const juce::PathStrokeType type (stroke.thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
        g.setColour (stroke.colour);

        if (stroke.dash <= 0.0f)
        {
            g.strokePath (path, type);
            return;
        }

        // createDashedStroke() yields the outline of the dashes with the thickness already in it,
        // so it is filled; stroking it would widen the line. A dash of 4 gives 4 on and 4 off.
        juce::Path dashed;
        const float lengths[] { stroke.dash, stroke.dash };
        type.createDashedStroke (dashed, path, lengths, 2);
        g.fillPath (dashed);
    }

    void operator() (const PlotScene::Shape& shape) const
    {
        g.setColour (shape.colour);
        g.fillPath (pathThrough (shape.points, true));
    }

    void operator() (const PlotScene::Text& text) const
    {
        g.setColour (text.colour);
        g.setFont (PlotScene::fontFor (text.fontHeight, text.bold));
        g.drawText (text.text, text.box, juce::Justification::centredLeft, false);
    }
};

// Two decimals without idle zeros: 12.50 becomes 12.5 and 100.00 becomes 100. The trimming of
// zeros stops at the point, so those of 100 itself stay.
juce::String number (float value)
{
    return juce::String (value, 2).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
}

juce::String pointsOf (const std::vector<juce::Point<float>>& points)
{
    juce::String text;
    text.preallocateBytes (points.size() * 16);

    for (const auto& point : points)
        text << number (point.x) << "," << number (point.y) << " ";

    return text.trimEnd();
}

// A colour as SVG takes it: the RGB value, and its alpha apart.
void setColour (juce::XmlElement& element, const char* attribute, juce::Colour colour)
{
    element.setAttribute (attribute, "#" + colour.toDisplayString (false));

    // SVG takes a missing opacity as 1, so opaque colours need no attribute; a fill with an alpha
    // of 128 gets a fill-opacity of 0.5.
    if (colour.getAlpha() < 255)
        element.setAttribute (juce::String (attribute) + "-opacity", number (colour.getFloatAlpha()));
}

// Each new element belongs to its parent, so the raw pointers below need no delete. SVG paints
// elements in document order, so adding them in item order stacks them as Painter does.
struct SvgWriter
{
    juce::XmlElement& svg;

    void operator() (const PlotScene::Fill& fill) const
    {
        auto* rect = svg.createNewChildElement ("rect");
        rect->setAttribute ("x", number (fill.area.getX()));
        rect->setAttribute ("y", number (fill.area.getY()));
        rect->setAttribute ("width", number (fill.area.getWidth()));
        rect->setAttribute ("height", number (fill.area.getHeight()));
        setColour (*rect, "fill", fill.colour);
    }

    void operator() (const PlotScene::Stroke& stroke) const
    {
        auto* line = svg.createNewChildElement ("polyline");
        line->setAttribute ("points", pointsOf (stroke.points));
        line->setAttribute ("fill", "none");
        setColour (*line, "stroke", stroke.colour);
        line->setAttribute ("stroke-width", number (stroke.thickness));

        if (stroke.dash > 0.0f)
            line->setAttribute ("stroke-dasharray", number (stroke.dash) + " " + number (stroke.dash));
    }

    void operator() (const PlotScene::Shape& shape) const
    {
        auto* polygon = svg.createNewChildElement ("polygon");
        polygon->setAttribute ("points", pointsOf (shape.points));
        setColour (*polygon, "fill", shape.colour);
    }

    // The baseline where the PNG's font puts it, and the size as that font's em.
    void operator() (const PlotScene::Text& text) const
    {
        const auto font = PlotScene::fontFor (text.fontHeight, text.bold);
        auto* element = svg.createNewChildElement ("text");
        element->setAttribute ("x", number (text.box.getX()));
        // drawText() centres the line in its box, while SVG's y is the baseline. For a box at 10
        // of height 20 and a font 14 high with an ascent of 11, y is 10 + 3 + 11 = 24.
        element->setAttribute ("y", number (text.box.getY() + (text.box.getHeight() - font.getHeight()) * 0.5f + font.getAscent()));
        element->setAttribute ("font-size", number (font.getHeightInPoints()));

        if (text.bold)
            element->setAttribute ("font-weight", "bold");

        setColour (*element, "fill", text.colour);
        element->addTextElement (text.text);
    }
};
} // namespace

std::optional<LoudnessPlot::Format> LoudnessPlot::formatOfName (const std::string& path)
{
    const auto extension = juce::String (PathBytes::extensionOf (path)).toLowerCase();

    if (extension == ".png")
        return Format::png;

    if (extension == ".svg")
        return Format::svg;

    return std::nullopt;
}

// The image starts cleared and has no alpha, so whatever the items leave uncovered is black here
// but transparent in the SVG.
juce::Image LoudnessPlot::drawImage (const PlotScene& scene)
{
    // The software renderer's image: drawing it needs no display and no message thread.
    juce::Image image (juce::Image::RGB, scene.width, scene.height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    const Painter painter { g };

    for (const auto& item : scene.items)
        std::visit (painter, item);

    return image;
}

juce::String LoudnessPlot::svgText (const PlotScene& scene)
{
    juce::XmlElement svg ("svg");
    svg.setAttribute ("xmlns", "http://www.w3.org/2000/svg");
    svg.setAttribute ("width", scene.width);
    svg.setAttribute ("height", scene.height);
    svg.setAttribute ("viewBox", "0 0 " + juce::String (scene.width) + " " + juce::String (scene.height));
    svg.setAttribute ("font-family", PlotScene::fontFamily() + ", sans-serif");

    const SvgWriter writer { svg };

    for (const auto& item : scene.items)
        std::visit (writer, item);

    auto format = juce::XmlElement::TextFormat();
    // juce::XmlElement ends lines with CR LF unless told otherwise.
    format.newLineChars = "\n";
    format.lineWrapLength = 1 << 20; // a curve's points on one line
    return svg.toString (format);
}

juce::Result LoudnessPlot::write (const PlotContent& content, int width, int height, const std::string& path, bool replaceExisting)
{
    // Checked before the file is opened, so a name with another extension touches nothing on disk.
    const auto format = formatOfName (path);

    if (! format)
        return juce::Result::fail ("is not a .png or .svg file name");

    const PlotLayout layout (content, width, height);
    AtomicOutputFile file (path, replaceExisting);

    if (const auto opened = file.open(); opened.failed())
        return opened;

    {
        // The stream lives only in this scope, so it is gone before commit() is called.
        const auto stream = file.createStream();

        if (*format == Format::png)
            juce::PNGImageFormat().writeImageToStream (drawImage (layout.getScene()), *stream);
        else
            stream->writeText (svgText (layout.getScene()), false, false, "\n");
    }

    return file.commit();
}
