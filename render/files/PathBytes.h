#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** File names as the bytes the user gave them. The system takes any bytes but '/' and NUL in a name,
    and a path means what the kernel makes of it (".." after a symbolic link is the link's parent),
    so paths stay std::string and go to the system untouched: no decoding, trimming or tidying
    (juce::File and juce::ArgumentList do all three).

    For messages and JSON a name becomes a juce::String the way Python's "surrogateescape" (PEP 383)
    does it: valid UTF-8 is decoded, and each byte that is not becomes the code point U+DC80 + byte,
    which JSON writes as "\udcXX" and toBytes() turns back into the byte itself. */
struct PathBytes
{
    /** The text of a name for messages; toBytes() gives the bytes back exactly. */
    static juce::String toDisplay (const std::string& bytes);

    /** The bytes a display text stands for: UTF-8, with escaped bytes restored. */
    static std::string toBytes (const juce::String& display);

    /** True for the code points that stand for a byte that is not UTF-8. */
    static bool isEscapedByte (juce::juce_wchar character) noexcept { return character >= 0xdc80 && character <= 0xdcff; }

    /** The last part of a path, trailing slashes ignored as the kernel ignores them: "a/b.wav" gives
        "b.wav", "a/b/" gives "b". */
    static std::string fileNameOf (const std::string& path);

    /** The folder a path's last part is in, as a path: "a/b.wav" gives "a", "b.wav" gives ".",
        "/b.wav" gives "/". */
    static std::string folderOf (const std::string& path);

    /** The name without its last extension: "take.1.wav" gives "take.1"; ".wav" stays whole. */
    static std::string withoutExtension (const std::string& fileName);

    /** The file name's last extension with its dot (".wav"), or nothing; a name's leading dot
        starts no extension. */
    static std::string extensionOf (const std::string& path);

    /** True when the path's extension is `extension` (".flac"), in any case. */
    static bool hasExtension (const std::string& path, const char* extension);

    /** "dir/name": a slash between them, and nothing else changed. */
    static std::string join (const std::string& folder, const std::string& name);
};
