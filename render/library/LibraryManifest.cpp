#include "render/library/LibraryManifest.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool LibraryManifest::parse (const std::string& bytes, std::vector<Entry>& entries, juce::String& cause)
{
    size_t start = 0;

    for (int line = 1; start < bytes.size(); ++line)
    {
        auto end = bytes.find ('\n', start);

        if (end == std::string::npos)
            end = bytes.size();

        const auto text = bytes.substr (start, end - start);
        start = end + 1;

        if (text.empty())
            continue;

        const auto tab = text.find ('\t');
        Entry entry { text.substr (0, tab), tab == std::string::npos ? std::string() : text.substr (tab + 1), line };

        if (entry.input.empty() || (tab != std::string::npos && entry.output.empty()))
        {
            cause = "line " + juce::String (line) + ": an empty file name";
            return false;
        }

        if (entry.output.find ('\t') != std::string::npos)
        {
            cause = "line " + juce::String (line) + ": more than an input and an output";
            return false;
        }

        entries.push_back (std::move (entry));
    }

    return true;
}

bool LibraryManifest::readAll (int descriptor, std::string& bytes, juce::String& cause)
{
    char buffer[65536];

    for (;;)
    {
        const auto got = ::read (descriptor, buffer, sizeof (buffer));

        if (got == 0)
            return true;

        if (got < 0)
        {
            if (errno == EINTR)
                continue;

            cause = "cannot be read: " + juce::String (std::strerror (errno));
            return false;
        }

        bytes.append (buffer, (size_t) got);
    }
}
