/*
 * Turns path bytes into display text and back without loss, and splits and joins paths purely as
 * strings, never asking the file system. toDisplay() decodes what validSequenceAt() accepts and
 * escapes other bytes one at a time; toBytes() reverses both. The extension helpers look for the
 * last dot in a name and ignore one at its start.
 */
#include "render/files/PathBytes.h"

#include <algorithm>
#include <cctype>

namespace
{
constexpr juce::juce_wchar escapedByteBase = 0xdc00; // bytes 0x80 to 0xff become U+DC80 to U+DCFF

// The length of the valid UTF-8 sequence at `text`, or 0: shortest form only, no surrogates, at
// most U+10FFFF, as the standard defines it.
size_t validSequenceAt (const unsigned char* text, size_t available)
{
    const auto lead = text[0];
    size_t length = 0;
    juce::juce_wchar lowest = 0, value = 0;

    if (lead < 0x80) return 1;
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII. The bytes
    // C3 A9 start with value 3 and end as (3 << 6) | 0x29 = 0xe9.
    if (lead >= 0xc2 && lead <= 0xdf) { length = 2; lowest = 0x80; value = lead & 0x1f; }
    else if (lead >= 0xe0 && lead <= 0xef) { length = 3; lowest = 0x800; value = lead & 0x0f; }
    else if (lead >= 0xf0 && lead <= 0xf4) { length = 4; lowest = 0x10000; value = lead & 0x07; }
    else return 0;

    if (length > available)
        return 0;

    for (size_t i = 1; i < length; ++i)
    {
        if ((text[i] & 0xc0) != 0x80)
            return 0;

        value = (value << 6) | (text[i] & 0x3f);
    }

    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong. Surrogates must fail too: ED
    // B3 BF would decode to U+DCFF, which toBytes() would turn into the single byte FF.
    if (value < lowest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;

    return length;
}
} // namespace

juce::String PathBytes::toDisplay (const std::string& bytes)
{
    juce::String display;
    // The most it can need: an escaped byte takes three bytes in UTF-8, while a valid sequence
    // keeps its length.
    display.preallocateBytes (bytes.size() * 3);
    const auto* text = reinterpret_cast<const unsigned char*> (bytes.data());

    for (size_t i = 0; i < bytes.size();)
    {
        if (const auto length = validSequenceAt (text + i, bytes.size() - i); length > 0)
        {
            display += juce::String (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (text + i)),
                                     juce::CharPointer_UTF8 (reinterpret_cast<const char*> (text + i + length)));
            i += length;
        }
        else
        {
            display += juce::String::charToString (escapedByteBase + text[i]);
            // Only one byte is passed over, so the next is tried as a fresh start: C3 41 gives
            // U+DCC3 and then "A".
            ++i;
        }
    }

    return display;
}

std::string PathBytes::toBytes (const juce::String& display)
{
    std::string bytes;
    bytes.reserve ((size_t) display.getNumBytesAsUTF8());

    for (auto text = display.getCharPointer(); ! text.isEmpty();)
    {
        const auto character = text.getAndAdvance();

        if (isEscapedByte (character))
        {
            bytes += (char) (character - escapedByteBase);
        }
        else
        {
            char encoded[4];
            const auto length = juce::CharPointer_UTF8::getBytesRequiredFor (character);
            juce::CharPointer_UTF8 (encoded).write (character);
            bytes.append (encoded, length);
        }
    }

    return bytes;
}

std::string PathBytes::fileNameOf (const std::string& path)
{
    const auto end = path.find_last_not_of ('/');

    // Nothing but slashes, or nothing at all: "//" gives "/", and an empty path stays empty.
    if (end == std::string::npos)
        return path.empty() ? std::string() : std::string ("/");

    const auto start = path.find_last_of ('/', end);
    return path.substr (start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

std::string PathBytes::folderOf (const std::string& path)
{
    const auto slash = path.find_last_of ('/');

    if (slash == std::string::npos)
        return ".";

    if (slash == 0)
        return "/";

    return path.substr (0, slash);
}

std::string PathBytes::withoutExtension (const std::string& fileName)
{
    const auto dot = fileName.find_last_of ('.');
    // Expects a name without folders, as a dot in a folder's name would count here.
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr (0, dot);
}

std::string PathBytes::extensionOf (const std::string& path)
{
    // The folders go first, so that "v1.2/take" has no extension.
    const auto name = fileNameOf (path);
    const auto dot = name.find_last_of ('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr (dot);
}

bool PathBytes::hasExtension (const std::string& path, const char* extension)
{
    const auto actual = extensionOf (path);
    const std::string wanted (extension);
    // The sizes are compared first because std::equal reads as many characters of `wanted` as
    // `actual` has.
    return actual.size() == wanted.size()
        && std::equal (actual.begin(), actual.end(), wanted.begin(),
                       [] (char a, char b) { return std::tolower ((unsigned char) a) == std::tolower ((unsigned char) b); });
}

std::string PathBytes::join (const std::string& folder, const std::string& name)
{
    // The emptiness test guards back(), which is undefined on an empty string.
    return ! folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}
