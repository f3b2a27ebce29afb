// The state blob: the "PARAMETERS" tree as XML, wrapped by copyXmlToBinary.

#include "ProcessorDriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// The order here is the order of the values rawValues returns, so index 0 is link and index 2 is
// release. The tests that use those indices, or a literal list of five values, change with it.
const char* const ids[] { "link", "threshold", "release", "makeup", "mix" };

// Reads the values the parameters hold now, in their own units and not 0 to 1. They can be ahead
// of the tree, which is what gets saved. An id the processor does not know gives a null pointer
// here.
std::vector<float> rawValues (const CorvaneAudioProcessor& processor)
{
    std::vector<float> values;
    for (auto* id : ids)
        values.push_back (processor.apvts.getRawParameterValue (id)->load());
    return values;
}

juce::MemoryBlock stateOf (CorvaneAudioProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

// The text is parsed and written out again by JUCE, so the blob always has a valid wrapper and
// well-formed XML. Text that does not parse gives an empty blob; malformed markup therefore has to
// go through blobOfText in unusableBlobs.
juce::MemoryBlock blobOfXml (const juce::String& xmlText)
{
    juce::MemoryBlock blob;
    if (auto xml = juce::parseXML (xmlText))
        juce::AudioProcessor::copyXmlToBinary (*xml, blob);
    return blob;
}

// Moves every parameter away from its default, through the host's side of the parameters.
void setNonDefaults (ProcessorDriver& driver)
{
    driver.set ("link", 0.0f);
    driver.set ("threshold", -21.5f);
    driver.set ("release", 333.5f);
    driver.set ("makeup", 7.25f);
    driver.set ("mix", 42.0f);
}

// The tree takes up parameter changes on the message thread's timer.
void letTheTreeCatchUp (CorvaneAudioProcessor& processor)
{
    processor.apvts.copyState(); // flushes pending changes into the tree
}

TEST (State, RoundTripsIntoANewProcessor)
{
    ProcessorDriver source (48000.0, 512);
    setNonDefaults (source);
    // Saving takes what the tree holds, so without this step the blob would carry the old values
    // and the comparison below would fail.
    letTheTreeCatchUp (source.processor);
    const auto blob = stateOf (source.processor);

    CorvaneAudioProcessor restored;
    restored.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (rawValues (restored), rawValues (source.processor));
    // Literal values as well, because two processors both left at their defaults would also
    // compare equal.
    EXPECT_EQ (rawValues (restored)[0], 0.0f);
    EXPECT_EQ (rawValues (restored)[2], 333.5f);
}

TEST (State, BlobIsTheParameterTreeAsXml)
{
    CorvaneAudioProcessor processor;
    const auto blob = stateOf (processor);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());

    // An assertion and not an expectation: a null result must end the test before the lines below
    // dereference it.
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("PARAMETERS"));
    // One child for each entry of ids; a parameter added to the processor changes this count.
    EXPECT_EQ (xml->getNumChildElements(), 5);

    for (auto* child : xml->getChildIterator())
    {
        EXPECT_TRUE (child->hasTagName ("PARAM"));
        EXPECT_TRUE (child->hasAttribute ("id"));
        EXPECT_TRUE (child->hasAttribute ("value"));
    }

    EXPECT_EQ (xml->getChildByAttribute ("id", "threshold")->getDoubleAttribute ("value"), -6.0);
    // The tolerance lets a stored value such as 100.00001 pass.
    EXPECT_NEAR (xml->getChildByAttribute ("id", "release")->getDoubleAttribute ("value"), 100.0, 1.0e-4);
}

// Pins that saving does not flush: a change made just before is missing from the first blob and
// present in the second, once copyState has run. Calling copyState inside getStateInformation
// would break the first half.
TEST (State, SavesWhatTheTreeHoldsWithoutForcingPendingChanges)
{
    CorvaneAudioProcessor processor;
    auto* threshold = processor.apvts.getParameter ("threshold");
    // The host's side takes a value from 0 to 1, so -20 dB is converted first. That detour through
    // floats is why the last check has a tolerance.
    threshold->setValueNotifyingHost (threshold->convertTo0to1 (-20.0f));

    const auto blob = stateOf (processor);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (xml->getChildByAttribute ("id", "threshold")->getDoubleAttribute ("value"), -6.0);

    letTheTreeCatchUp (processor);
    const auto later = stateOf (processor);
    const auto laterXml = juce::AudioProcessor::getXmlFromBinary (later.getData(), (int) later.getSize());
    EXPECT_NEAR (laterXml->getChildByAttribute ("id", "threshold")->getDoubleAttribute ("value"), -20.0, 1.0e-5);
}

// One case for UnusableState. The name becomes the end of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct UnusableBlob
{
    const char* name;
    juce::MemoryBlock blob;
};

// GoogleTest finds this by argument lookup, so it stays in the namespace of UnusableBlob. Without
// it a failure would print the raw bytes of the struct.
void PrintTo (const UnusableBlob& c, std::ostream* os) { *os << c.name; }

// Builds the cases in three ways: by damaging a valid blob, by wrapping XML through JUCE, and by
// writing the header by hand around text JUCE would not write. It is called when the suite is
// registered, before the tests run.
std::vector<UnusableBlob> unusableBlobs()
{
    juce::MemoryBlock randomBytes (1000);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    juce::Random random (99);
    random.fillBitsRandomly (randomBytes.getData(), randomBytes.getSize());

    CorvaneAudioProcessor defaults;
    const auto valid = stateOf (defaults);
    // The header is eight bytes, four of magic and four of length. This half keeps the header
    // intact, so its length claims more text than follows; the next case keeps the header alone.
    juce::MemoryBlock truncated (valid.getData(), valid.getSize() / 2);
    juce::MemoryBlock headerOnly (valid.getData(), 8);

    juce::MemoryBlock wrongMagic = valid;
    // Only the first byte changes, from 0x56 ('V') to 0x0c, so the magic is the sole reason to
    // refuse this blob.
    static_cast<char*> (wrongMagic.getData())[0] ^= 0x5a;

    // Character references cut short at the end of the text, where JUCE's parser reads past it.
    const auto blobOfText = [] (const std::string& text, std::uint32_t declaredLength)
    {
        // The declared length is separate from the text so that a case can claim more than it
        // holds, as 0xffffffff does below. No terminator is added, so the block ends with the last
        // character of the text.
        juce::MemoryBlock blob;
        blob.append ("VC2!", 4);
        blob.append (&declaredLength, 4);
        blob.append (text.data(), text.size());
        return blob;
    };
    // An array and not a pointer, so that sizeof counts past the NUL in the middle. Below, the
    // string is built with an explicit length for the same reason; a plain conversion would stop
    // at that NUL.
    const char cutBeforeANul[] = "<PARAMETERS>&#x\0<PARAM id=\"mix\" value=\"50\"/></PARAMETERS>";

    juce::MemoryBlock plainXml;
    plainXml.append ("<PARAMETERS/>", 13);

    // Inputs the fuzzer found that crashed JUCE's readers, as it found them.
    const auto blobOfHex = [] (const char* hex)
    {
        juce::MemoryBlock blob;
        // Characters that are not hex digits are skipped, so the spaces in some of the strings
        // below do no harm.
        blob.loadFromHexString (hex);
        return blob;
    };
    // Ends the text with a NUL and counts it in the length, so these cases have a sound wrapper
    // and are refused for their markup alone.
    const auto blobOfTerminatedText = [&] (const std::string& text) { return blobOfText (text + '\0', (std::uint32_t) text.size() + 1); };

    // Where a case names a real parameter, its value differs from what setNonDefaults sets, for
    // example mix 5 or 50 against 42, so a blob taken even in part shows up. "THRESHOLD" among the
    // unknown ids pins that ids are matched by case.
    return {
        { "empty", {} },
        { "randomBytes", randomBytes },
        { "truncated", truncated },
        { "headerOnly", headerOnly },
        { "wrongMagic", wrongMagic },
        { "plainXmlWithoutWrapper", plainXml },
        { "anotherRoot", blobOfXml ("<STATE><PARAM id=\"threshold\" value=\"-12\"/></STATE>") },
        { "unknownIds", blobOfXml ("<PARAMETERS><PARAM id=\"gain\" value=\"3\"/><PARAM id=\"THRESHOLD\" value=\"-12\"/></PARAMETERS>") },
        { "noValues", blobOfXml ("<PARAMETERS><PARAM id=\"threshold\"/><PARAM id=\"mix\"/></PARAMETERS>") },
        { "hexReferenceCutShort", blobOfText ("<PARAMETERS>&#x", 0xffffffff) },
        { "decimalReferenceCutShort", blobOfText ("<PARAMETERS><PARAM id=\"mix\" value=\"50\"/>&#5", 0xffffffff) },
        { "referenceCutShortBeforeANul", blobOfText (std::string (cutBeforeANul, sizeof (cutBeforeANul) - 1), sizeof (cutBeforeANul) - 1) },
        { "notANumber", blobOfXml ("<PARAMETERS><PARAM id=\"threshold\" value=\"nan\"/><PARAM id=\"makeup\" value=\"NaN\"/>"
                                   "<PARAM id=\"release\" value=\"-nan\"/></PARAMETERS>") },
        { "wordsForValues", blobOfXml ("<PARAMETERS><PARAM id=\"threshold\" value=\"loud\"/><PARAM id=\"mix\" value=\"\"/></PARAMETERS>") },
        { "foundInvalidUtf8", blobOfHex ("56433221ed1700003c3f78ba93df899a8d8c966f6e3f3e203c415052414d45544552533e3c504126265241e72635262626262626"
                                         "2623262626262626262623786d4c2076564365ffff601001051fc03d3d3d3d3d3d3d3d3d3d3d2226262635262626262626"
                                         "262326262626262626262378") },
        { "foundReferenceCutShort", blobOfHex ("5643322138ff3e203c453e262378") },
        { "foundReferenceToNul", blobOfHex ("56433221 38ff3e20 3c453e26 3c453e26 2378 3030 303b 3030 3000 00") },
        { "foundBase64Attribute", blobOfHex ("56433221be0000003c3f786d6c2076657273696f6e3d22322e302220656e633c21444f435459504554462d38223f3e20"
                                             "3c504152414d45544552532069643d22746872657320226261736536343a6f6476616161616161616161616161616161"
                                             "616161616161616c6875653d222d331e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e2e1e1e1e1e1e1e1e1e1e1e1e1e"
                                             "1e1e1e1e1e1e1e1e1e1e222f3e3c504152414d203d2274687265733d65226e50222f3e5076616c533e00") },
        // What JUCE's lenient parser takes and a well-formed reading does not.
        { "referenceToNul", blobOfTerminatedText ("<PARAMETERS><PARAM id=\"mix\" value=\"5&#0;\"/></PARAMETERS>") },
        { "referenceOutsideUnicode", blobOfTerminatedText ("<PARAMETERS><PARAM id=\"mix\" value=\"5&#x110000;\"/></PARAMETERS>") },
        { "undeclaredEntity", blobOfTerminatedText ("<PARAMETERS><PARAM id=\"mix\" value=\"&five;\"/></PARAMETERS>") },
        { "documentType", blobOfTerminatedText ("<!DOCTYPE PARAMETERS [<!ENTITY five \"5\">]><PARAMETERS><PARAM id=\"mix\" value=\"&five;\"/></PARAMETERS>") },
        { "externalDocumentType", blobOfTerminatedText ("<!DOCTYPE PARAMETERS SYSTEM \"/etc/passwd\"><PARAMETERS><PARAM id=\"mix\" value=\"5\"/></PARAMETERS>") },
        { "unclosedElement", blobOfTerminatedText ("<PARAMETERS><PARAM id=\"mix\" value=\"5\"/>") },
        { "unquotedAttribute", blobOfTerminatedText ("<PARAMETERS><PARAM id=mix value=5/></PARAMETERS>") },
        { "textAfterTheRoot", blobOfTerminatedText ("<PARAMETERS><PARAM id=\"mix\" value=\"5\"/></PARAMETERS><PARAMETERS/>") },
        { "deeperThanTheParameters", blobOfTerminatedText ("<PARAMETERS><GROUP><PARAM id=\"mix\" value=\"5\"/></GROUP></PARAMETERS>") },
    };
}

class UnusableState : public testing::TestWithParam<UnusableBlob> {};

// Starting away from the defaults makes two failures visible: a value taken from the blob, and a
// reset to the defaults.
TEST_P (UnusableState, ChangesNothing)
{
    ProcessorDriver driver (48000.0, 512);
    setNonDefaults (driver);
    letTheTreeCatchUp (driver.processor);
    const auto before = rawValues (driver.processor);

    const auto& blob = GetParam().blob;
    // The "empty" case arrives here as a null pointer with size 0.
    driver.processor.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (rawValues (driver.processor), before);
}

INSTANTIATE_TEST_SUITE_P (Blobs, UnusableState, testing::ValuesIn (unusableBlobs()),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// Only what the processor writes is taken from a blob: an id and a number for each parameter.
TEST (State, TakesOnlyEachParametersIdAndValue)
{
    CorvaneAudioProcessor processor;
    const auto blob = blobOfXml ("<PARAMETERS note=\"base64:AAAAAAAAAAAA\"><PARAM id=\"mix\" value=\"25\" skin=\"base64:////\">"
                                 "<INSIDE value=\"1\"/></PARAM><OTHER id=\"threshold\" value=\"-20\"/></PARAMETERS>");
    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (processor.apvts.getRawParameterValue ("mix")->load(), 25.0f);
    // The OTHER element has a known id and a value in range, yet the threshold stays at its
    // default: only PARAM elements count.
    EXPECT_EQ (processor.apvts.getRawParameterValue ("threshold")->load(), -6.0f);

    // The tree is checked too, since anything left in it would be written out with the next save.
    const auto state = processor.apvts.copyState();
    EXPECT_FALSE (state.hasProperty ("note"));
    EXPECT_FALSE (state.getChildWithName ("OTHER").isValid());
    const auto mix = state.getChildWithProperty ("id", "mix");
    EXPECT_FALSE (mix.hasProperty ("skin"));
    EXPECT_EQ (mix.getNumChildren(), 0);
}

// Escaped text, single quotes, a declaration or none, comments: XML that any writer may give.
TEST (State, ReadsWellFormedXmlAsJuceWouldWriteOrAnyWriterCould)
{
    // Wrapped by hand below, because blobOfXml would parse and rewrite these forms. In the last
    // text &#109; is "m" and &#x35; is "5", so it reads as id "mix" and value "25".
    const char* const texts[] {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PARAMETERS>\n  <PARAM id=\"mix\" value=\"25.0\"/>\n</PARAMETERS>\n",
        "<PARAMETERS><PARAM id='mix' value='25'></PARAM></PARAMETERS>",
        "<!-- saved --><PARAMETERS><PARAM id=\"&#109;ix\" value=\"2&#x35;\"/><?app ignored?></PARAMETERS>",
    };

    for (const auto* text : texts)
    {
        // A new processor for each text, so that 25 left by an earlier one cannot hide a failure.
        CorvaneAudioProcessor processor;
        juce::MemoryBlock blob;
        const auto length = (std::uint32_t) std::strlen (text) + 1;
        blob.append ("VC2!", 4);
        blob.append (&length, 4);
        blob.append (text, length);
        processor.setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_EQ (processor.apvts.getRawParameterValue ("mix")->load(), 25.0f) << text;
    }
}

TEST (State, OutOfRangeValuesAreHeldToTheirRanges)
{
    CorvaneAudioProcessor processor;
    const auto blob = blobOfXml ("<PARAMETERS><PARAM id=\"threshold\" value=\"1e30\"/><PARAM id=\"makeup\" value=\"-inf\"/>"
                                 "<PARAM id=\"release\" value=\"inf\"/><PARAM id=\"mix\" value=\"-400\"/>"
                                 "<PARAM id=\"link\" value=\"7\"/></PARAMETERS>");
    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    // In the order of ids: link 7 is held to 1, threshold 1e30 to 0, release inf to 1000, makeup
    // -inf to 0 and mix -400 to 0. Infinities are clamped like this, while NaN is refused, as the
    // "notANumber" case pins.
    EXPECT_EQ (rawValues (processor), (std::vector<float> { 1.0f, 0.0f, 1000.0f, 0.0f, 0.0f }));
}
} // namespace

namespace
{
// Numbers in a state are text; an exponent of a hundred digits once overflowed JUCE's parser.
TEST (State, ValuesAreReadAsNumbersWhateverTheirText)
{
    struct Case
    {
        const char* text;
        float threshold;
    };

    // The long exponents cover each outcome: many leading zeros still mean 1, so -1.5 becomes -15;
    // zero stays zero whatever the exponent; a vanishing value becomes 0; and a huge negative one
    // is held to the lower end, -30. None of the expected values is the default of -6, so ignored
    // text fails too.
    const Case cases[] {
        { "-12.5", -12.5f },
        { " -7 ", -7.0f },
        { "-1.5e+0000000000000000000000000000000000000000000000000000000000000000000000000000000000000001", -15.0f },
        { "0e+3777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777", 0.0f },
        { "-1e-3777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777", 0.0f },
        { "-1e+3777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777", -30.0f },
    };

    for (const auto& testCase : cases)
    {
        CorvaneAudioProcessor processor;
        const auto blob = blobOfXml (juce::String ("<PARAMETERS><PARAM id=\"threshold\" value=\"") + testCase.text + "\"/></PARAMETERS>");
        processor.setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_EQ (processor.apvts.getRawParameterValue ("threshold")->load(), testCase.threshold) << testCase.text;
    }
}
} // namespace
