#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

/** Copies an MP4-family file (MP4, MOV, M4A, M4B) onto a stream with its index, the moov box,
    ahead of the media, as qt-faststart does: a reader of a pipe cannot seek to an index at the
    end. The top-level boxes go in their order but for the moov, which moves up to just after the
    ftyp; every chunk offset in it (stco and co64) moves with the box it points into, and 32-bit
    tables that would pass 4 GiB so become 64-bit ones. A file whose moov is first already goes as
    it is. Only the moov is held in memory; the rest is read from the
    file block by block. */
class Mp4FastStartCopier
{
public:
    /** Takes a whole block of bytes onward; the cause when it cannot. */
    using Sink = std::function<juce::Result (const char* data, size_t size)>;

    /** `descriptor` is an open, readable MP4 file, read from its start by position. */
    explicit Mp4FastStartCopier (int descriptor);

    /** Reads the top-level boxes and the moov's chunk offsets: a damaged or truncated file is the
        cause ("its MP4 boxes are damaged: ..."). Call before copyOnto(). */
    juce::Result read();

    /** True when the moov comes first already (after the ftyp), so that the file goes unchanged. */
    bool isIndexFirst() const noexcept;

    /** Sends the file onto `sink`, the moov first; the sink's cause or a read's on failure. */
    juce::Result copyOnto (const Sink& sink) const;

private:
    struct Box
    {
        juce::int64 start = 0, size = 0; // in the file; size taken to the end of the file where the box says 0
        juce::uint32 type = 0;
    };

    juce::Result readBoxes();
    juce::Result readIndex();
    juce::Result findChunkOffsets (size_t begin, size_t end, int depth);
    bool offsetsPass4GiB() const;
    void widenChunkOffsets (juce::MemoryOutputStream& out, size_t begin, size_t end, int depth) const;
    juce::Result moveChunkOffsets();
    juce::Result copyRange (juce::int64 start, juce::int64 size, const Sink& sink) const;

    const int file;
    juce::int64 fileSize = 0;
    std::vector<Box> boxes;          // in the file's order
    std::vector<size_t> newOrder;    // indices into boxes, as they are sent
    size_t moov = 0;                 // its index in boxes
    juce::MemoryBlock index;         // the moov as it is sent
    struct OffsetTable { size_t at; juce::uint32 count; bool wide; }; // the entries of an stco (4 bytes each) or co64 (8) in `index`
    std::vector<OffsetTable> offsetTables;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Mp4FastStartCopier)
};
