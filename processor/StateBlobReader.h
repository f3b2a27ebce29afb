#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** Reads a saved state, the parameter tree as XML wrapped by copyXmlToBinary, without JUCE's XML
    parser or ValueTree::fromXml: both are lenient, and hostile blobs have made them read past the
    end of the text or decode what they were never meant to hold. The text goes through expat, which
    accepts only well-formed XML 1.0 in UTF-8; a blob with a document type declaration is refused, so
    no entity but the five predefined ones is ever expanded. Of the accepted text only what the
    processor writes is taken: the root, and under it each "PARAM" element's "id" and "value". */
class StateBlobReader
{
public:
    /** The tree of type `rootType` the blob holds: a child "PARAM" for each such element directly
        under the root that has an "id", with that text as its "id" and, where the blob gives one, the
        value read as a number (double, in the C locale) as its "value". An element whose value does
        not read as a number is left out, so that no NaN setting reaches the audio thread. Invalid
        when the blob is not a state text, expat does not accept it, or its root is not `rootType`. */
    static juce::ValueTree read (const void* data, int sizeInBytes, const juce::Identifier& rootType);
};
