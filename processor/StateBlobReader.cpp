#include "processor/StateBlobReader.h"

#include <expat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>
#include <stdlib.h>
#include <string_view>
#include <type_traits>

namespace
{
constexpr std::uint32_t xmlBlobMagic = 0x21324356; // "VC2!", as copyXmlToBinary writes it

/** The text as getXmlFromBinary takes it: up to the length the header gives and the first NUL
    (copyXmlToBinary counts its terminator in that length). Empty for any other blob. */
std::string_view textOf (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != xmlBlobMagic)
        return {};

    const auto declared = juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    const auto length = (size_t) juce::jmin ((std::uint32_t) (sizeInBytes - 8), declared);
    const auto* text = static_cast<const char*> (data) + 8;
    return { text, ::strnlen (text, length) };
}

// In the C locale whatever the host has set, as JUCE writes numbers: "-12.5" is never "-12" and ",5".
double numberFromText (const char* text)
{
    static const auto cLocale = ::newlocale (LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const auto number = ::strtod_l (text, &end, cLocale);
    return end == text ? std::numeric_limits<double>::quiet_NaN() : number;
}

const char* attribute (const XML_Char** attributes, const char* name)
{
    for (auto** a = attributes; *a != nullptr; a += 2)
        if (std::strcmp (a[0], name) == 0)
            return a[1];

    return nullptr;
}

/** Builds the tree from expat's events, one level under the root; anything deeper is passed over. */
struct TreeBuilder
{
    TreeBuilder (XML_Parser p, const juce::Identifier& type) : parser (p), rootType (type) {}

    // Stopped at once: nothing a document type declares is ever read, let alone expanded.
    void refuseDocumentType()
    {
        hasDocumentType = true;
        XML_StopParser (parser, XML_FALSE);
    }

    void startElement (const char* name, const XML_Char** attributes)
    {
        if (depth++ == 0)
            rootMatches = rootType.toString() == juce::String::fromUTF8 (name);
        else if (depth == 2 && std::strcmp (name, "PARAM") == 0)
            addParameter (attributes);
    }

    void endElement() { --depth; }

    void addParameter (const XML_Char** attributes)
    {
        const auto* id = attribute (attributes, "id");

        if (id == nullptr)
            return;

        juce::ValueTree parameter ("PARAM");
        parameter.setProperty ("id", juce::String::fromUTF8 (id), nullptr);

        if (const auto* valueText = attribute (attributes, "value"))
        {
            const auto value = numberFromText (valueText);

            if (std::isnan (value))
                return;

            parameter.setProperty ("value", value, nullptr);
        }

        tree.appendChild (parameter, nullptr);
    }

    const XML_Parser parser;
    const juce::Identifier rootType;
    juce::ValueTree tree { rootType };
    int depth = 0;
    bool rootMatches = false;
    bool hasDocumentType = false;
};

struct ParserDeleter
{
    void operator() (XML_Parser parser) const noexcept { XML_ParserFree (parser); }
};
} // namespace

juce::ValueTree StateBlobReader::read (const void* data, int sizeInBytes, const juce::Identifier& rootType)
{
    const auto text = textOf (data, sizeInBytes);

    if (text.empty())
        return {};

    // The encoding is UTF-8 whatever the text declares, as JUCE reads the blob.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter> parser (XML_ParserCreate ("UTF-8"));

    if (parser == nullptr)
        return {};

    TreeBuilder builder (parser.get(), rootType);
    XML_SetUserData (parser.get(), &builder);
    XML_SetElementHandler (
        parser.get(),
        [] (void* user, const XML_Char* name, const XML_Char** attributes) { static_cast<TreeBuilder*> (user)->startElement (name, attributes); },
        [] (void* user, const XML_Char*) { static_cast<TreeBuilder*> (user)->endElement(); });
    XML_SetStartDoctypeDeclHandler (
        parser.get(),
        [] (void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) { static_cast<TreeBuilder*> (user)->refuseDocumentType(); });

    const auto parsed = XML_Parse (parser.get(), text.data(), (int) text.size(), XML_TRUE) == XML_STATUS_OK;

    if (! parsed || builder.hasDocumentType || ! builder.rootMatches)
        return {};

    return builder.tree;
}
