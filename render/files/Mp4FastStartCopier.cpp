/*
 * Rewrites an MP4 as it is copied out so that the moov box, which holds the chunk offsets, comes
 * ahead of the media data. A first pass lists the top-level boxes and settles their new order; if
 * that differs from the file's order, the moov is loaded into memory and its chunk offsets are
 * corrected there for the new positions. The copy then sends the boxes to a sink in the new order,
 * the moov from memory and the rest straight from the descriptor. The input is not written to, and
 * copying relies on the state left by a successful read().
 */
#include "render/files/Mp4FastStartCopier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>
#include <unistd.h>

namespace
{
// Packs a box name big-endian, as read32 yields it from the file, so types compare as plain
// integers: "moov" becomes 0x6d6f6f76.
constexpr juce::uint32 fourCC (const char (&name)[5]) noexcept
{
    return ((juce::uint32) (unsigned char) name[0] << 24) | ((juce::uint32) (unsigned char) name[1] << 16)
         | ((juce::uint32) (unsigned char) name[2] << 8) | (juce::uint32) (unsigned char) name[3];
}

juce::String nameOf (juce::uint32 type)
{
    juce::String name;

    for (int shift = 24; shift >= 0; shift -= 8)
    {
        const auto c = (char) ((type >> shift) & 0xff);
        // The type comes from a file that may be damaged, so bytes outside printable ASCII become
        // '?' to keep the error message readable.
        name << (c >= 0x20 && c < 0x7f ? c : '?');
    }

    return name;
}

juce::uint32 read32 (const juce::uint8* p) noexcept
{
    return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | (juce::uint32) p[3];
}

juce::uint64 read64 (const juce::uint8* p) noexcept
{
    return ((juce::uint64) read32 (p) << 32) | read32 (p + 4);
}

void write32 (juce::uint8* p, juce::uint32 value) noexcept
{
    // Most significant byte first: entry 0 takes bits 24 to 31, entry 3 takes bits 0 to 7.
    for (int i = 0; i < 4; ++i)
        p[i] = (juce::uint8) (value >> (24 - 8 * i));
}

void write64 (juce::uint8* p, juce::uint64 value) noexcept
{
    write32 (p, (juce::uint32) (value >> 32));
    write32 (p + 4, (juce::uint32) value);
}

juce::Result damaged (const juce::String& what)
{
    return juce::Result::fail ("its MP4 boxes are damaged: " + what);
}

// Reads exactly `size` bytes at `position`; false at the end of the file or on an error (errno set).
bool readAt (int file, juce::int64 position, void* into, size_t size)
{
    auto* bytes = static_cast<char*> (into);

    for (size_t done = 0; done < size;)
    {
        // pread may return fewer bytes than asked for, so the loop continues from where it
        // stopped. It takes an explicit position and leaves the descriptor's own offset alone.
        const auto got = ::pread (file, bytes + done, size - done, (off_t) (position + (juce::int64) done));

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
        {
            // A clean end of file does not set errno; zeroing it lets readFailure() tell "ended
            // early" from a system error.
            if (got == 0)
                errno = 0;

            return false;
        }

        done += (size_t) got;
    }

    return true;
}

// Builds its message from errno, so it has to be called straight after the failing call, before
// anything else can change errno.
juce::Result readFailure()
{
    return juce::Result::fail (errno != 0 ? "cannot be read back: " + juce::String (std::strerror (errno))
                                          : juce::String ("cannot be read back: it ended early"));
}
} // namespace

Mp4FastStartCopier::Mp4FastStartCopier (int descriptor) : file (descriptor) {}

// Resets the state of an earlier run, then goes through the steps in a fixed order: the box list
// gives the new order, the index is loaded by its place in that list, and the offsets are moved
// last, once the moov's final size is known. A file already in the wanted order stops after the
// first step, with the index left empty.
juce::Result Mp4FastStartCopier::read()
{
    boxes.clear();
    newOrder.clear();
    offsetTables.clear();
    index.reset();

    const auto end = ::lseek (file, 0, SEEK_END);

    if (end < 0)
        return readFailure();

    fileSize = (juce::int64) end;

    if (auto result = readBoxes(); result.failed())
        return result;

    if (isIndexFirst())
        return juce::Result::ok();

    if (auto result = readIndex(); result.failed())
        return result;

    return moveChunkOffsets();
}

// Walks the top-level boxes from header to header without reading their contents. On success the
// boxes are in file order and cover the file from 0 to fileSize with no gaps, which
// moveChunkOffsets() needs to find the box that holds an offset.
juce::Result Mp4FastStartCopier::readBoxes()
{
    for (juce::int64 position = 0; position < fileSize;)
    {
        juce::uint8 header[16];
        const auto left = fileSize - position;

        if (left < 8)
            return damaged ("it ends in a box's header");

        if (! readAt (file, position, header, 8))
            return readFailure();

        Box box { position, (juce::int64) read32 (header), read32 (header + 4) };
        juce::int64 headerSize = 8;

        // Size 1 means that the real size follows the type as a 64-bit number, making the header
        // 16 bytes long.
        if (box.size == 1)
        {
            if (left < 16 || ! readAt (file, position + 8, header + 8, 8))
                return left < 16 ? damaged ("it ends in the " + nameOf (box.type) + " box's header") : readFailure();

            const auto wide = read64 (header + 8);
            // A 64-bit size may not fit a signed integer. Anything beyond the file becomes
            // fileSize + 1, which is more than can be left at any position, so the check below
            // reports it as truncated.
            box.size = wide > (juce::uint64) fileSize ? fileSize + 1 : (juce::int64) wide;
            headerSize = 16;
        }
        else if (box.size == 0)
        {
            box.size = left; // to the end of the file
        }

        // Besides catching damage, this guarantees that each pass advances by at least 8 bytes, so
        // the loop ends.
        if (box.size < headerSize)
            return damaged ("the " + nameOf (box.type) + " box at byte " + juce::String (position) + " is shorter than its header");

        if (box.size > left)
            return damaged ("the " + nameOf (box.type) + " box runs past the end of the file (truncated)");

        boxes.push_back (box);
        position += box.size;
    }

    const auto isMoov = [] (const Box& box) { return box.type == fourCC ("moov"); };
    const auto found = std::find_if (boxes.begin(), boxes.end(), isMoov);

    if (found == boxes.end())
        return damaged ("there is no moov box (the index)");

    if (std::count_if (boxes.begin(), boxes.end(), isMoov) > 1)
        return damaged ("there are two moov boxes");

    moov = (size_t) (found - boxes.begin());
    // A leading ftyp keeps its place ahead of the moov. Boxes ftyp, free, mdat, moov get the order
    // 0, 3, 1, 2.
    const auto ftypFirst = boxes.front().type == fourCC ("ftyp") && moov != 0;

    if (ftypFirst)
        newOrder.push_back (0);

    newOrder.push_back (moov);

    // The other boxes keep their relative order, so one with size 0, meaning "to the end of the
    // file", is still last after the move.
    for (size_t i = ftypFirst ? 1 : 0; i < boxes.size(); ++i)
        if (i != moov)
            newOrder.push_back (i);

    return juce::Result::ok();
}

// The order is unchanged exactly when the moov is the first box or directly follows a leading
// ftyp.
bool Mp4FastStartCopier::isIndexFirst() const noexcept
{
    for (size_t i = 0; i < newOrder.size(); ++i)
        if (newOrder[i] != i)
            return false;

    return true;
}

// Loads the whole moov, header included, and records where its offset tables lie. If 32-bit
// entries might overflow after the move, the moov is rebuilt with 64-bit tables here, before any
// offset is changed, because the rebuilding alters its size and so the distance other boxes move.
juce::Result Mp4FastStartCopier::readIndex()
{
    const auto& box = boxes[moov];

    if (box.size > (juce::int64) std::numeric_limits<juce::uint32>::max())
        return juce::Result::fail ("its moov box is too large to be held (" + juce::String (box.size) + " bytes)");

    index.setSize ((size_t) box.size);

    if (! readAt (file, box.start, index.getData(), index.getSize()))
        return readFailure();

    auto* bytes = static_cast<juce::uint8*> (index.getData());
    // Kept for later, since the position of the first child depends on it: byte 16 after a wide
    // header, byte 8 otherwise.
    const auto wideHeader = read32 (bytes) == 1;

    // A moov that ran to the end of the file says so by its size 0: once moved, it needs its size.
    if (read32 (bytes) == 0)
        write32 (bytes, (juce::uint32) box.size);

    // One return serves two cases: the failure itself, or success with the tables left as they
    // are.
    if (auto found = findChunkOffsets (wideHeader ? 16 : 8, index.getSize(), 0); found.failed() || ! offsetsPass4GiB())
        return found;

    // Rebuilt with 64-bit tables, under a 32-bit header of its own.
    juce::MemoryOutputStream children;
    widenChunkOffsets (children, wideHeader ? 16 : 8, index.getSize(), 0);

    if (children.getDataSize() + 8 > std::numeric_limits<juce::uint32>::max())
        return juce::Result::fail ("its moov box is too large to be held (" + juce::String ((juce::int64) children.getDataSize()) + " bytes)");

    index.setSize (8);
    write32 (static_cast<juce::uint8*> (index.getData()), (juce::uint32) (8 + children.getDataSize()));
    index.append (children.getData(), children.getDataSize());
    // The recorded positions belong to the old layout, so they are dropped and found again in the
    // rebuilt moov.
    offsetTables.clear();
    return findChunkOffsets (8, index.getSize(), 0);
}

// Whether an stco entry passes 4 GiB once the moov is moved up, grown by as much as 64-bit tables
// would grow it: offsets that stay under then stay under either way.
bool Mp4FastStartCopier::offsetsPass4GiB() const
{
    // Each stco entry would grow from 4 to 8 bytes, hence 4 more per entry; co64 tables stay the
    // same size.
    juce::int64 growth = 0;

    for (const auto& table : offsetTables)
        growth += table.wide ? 0 : 4 * (juce::int64) table.count;

    // The moov moves ahead of every box it passes: they move down by at most its grown size.
    const auto* bytes = static_cast<const juce::uint8*> (index.getData());
    // For a moov of 1,000,000 bytes with 100,000 stco entries this is 1,400,000, so an offset
    // above 4,293,567,295 calls for 64-bit tables.
    const auto furthest = (juce::int64) index.getSize() + growth;

    for (const auto& table : offsetTables)
        if (! table.wide)
            for (juce::uint32 entry = 0; entry < table.count; ++entry)
                if ((juce::int64) read32 (bytes + table.at + 4 * (size_t) entry) + furthest > (juce::int64) std::numeric_limits<juce::uint32>::max())
                    return true;

    return false;
}

// The moov's children from `begin` to `end` (checked already by findChunkOffsets), every stco
// written as a co64 and the boxes above it grown to hold it.
void Mp4FastStartCopier::widenChunkOffsets (juce::MemoryOutputStream& out, size_t begin, size_t end, int depth) const
{
    // Indexed by depth: the moov's own children are at depth 0 and the children of stbl at depth
    // 4, where the tables are.
    static const juce::uint32 path[] = { fourCC ("trak"), fourCC ("mdia"), fourCC ("minf"), fourCC ("stbl") };
    const auto* bytes = static_cast<const juce::uint8*> (index.getData());

    // The moov is under 4 GiB, and so is each box in it, grown or not.
    const auto writeHeader = [&out] (size_t size, juce::uint32 type)
    {
        juce::uint8 header[8];
        write32 (header, (juce::uint32) size);
        write32 (header + 4, type);
        out.write (header, sizeof (header));
    };

    for (auto position = begin; position < end;)
    {
        auto size = (juce::uint64) read32 (bytes + position);
        const auto type = read32 (bytes + position + 4);
        size_t headerSize = 8;

        if (size == 1)
            std::tie (size, headerSize) = std::make_pair (read64 (bytes + position + 8), (size_t) 16);
        else if (size == 0)
            size = end - position;

        const auto payload = position + headerSize;

        if (depth < 4 && type == path[depth])
        {
            // The children are written to a buffer first because the parent's header, which comes
            // before them, needs their final size.
            juce::MemoryOutputStream inner;
            widenChunkOffsets (inner, payload, position + (size_t) size, depth + 1);
            writeHeader (8 + inner.getDataSize(), type);
            out << inner.getMemoryBlock();
        }
        else if (depth == 4 && type == fourCC ("stco"))
        {
            const auto count = read32 (bytes + payload + 4);
            // Header, then version, flags and count, then the entries: three offsets take 40 bytes
            // here against 28 in the stco.
            writeHeader (8 + 8 + 8 * (size_t) count, fourCC ("co64"));
            out.write (bytes + payload, 8); // version, flags, count

            for (juce::uint32 entry = 0; entry < count; ++entry)
            {
                juce::uint8 wide[8];
                // The values are still the file's original offsets; moveChunkOffsets() corrects
                // them afterwards.
                write64 (wide, read32 (bytes + payload + 8 + 4 * (size_t) entry));
                out.write (wide, 8);
            }
        }
        else
        {
            // Copied whole with its original header, co64 tables included. A size of 0 stays
            // valid, as such a box reaches its parent's end and so remains the last child.
            out.write (bytes + position, (size_t) size);
        }

        position += (size_t) size;
    }
}

// The chunk offsets are in moov/trak/mdia/minf/stbl, in an stco or a co64 box.
juce::Result Mp4FastStartCopier::findChunkOffsets (size_t begin, size_t end, int depth)
{
    // The same path as in widenChunkOffsets(), which repeats this walk without checks; a change to
    // one has to be made in the other.
    static const juce::uint32 path[] = { fourCC ("trak"), fourCC ("mdia"), fourCC ("minf"), fourCC ("stbl") };
    const auto* bytes = static_cast<const juce::uint8*> (index.getData());

    for (auto position = begin; position < end;)
    {
        const auto left = end - position;

        if (left < 8)
            return damaged ("the moov box ends in a box's header");

        auto size = (juce::uint64) read32 (bytes + position);
        const auto type = read32 (bytes + position + 4);
        size_t headerSize = 8;

        if (size == 1)
        {
            if (left < 16)
                return damaged ("the moov box ends in the " + nameOf (type) + " box's header");

            size = read64 (bytes + position + 8);
            headerSize = 16;
        }
        else if (size == 0)
        {
            size = left;
        }

        // Bounds each box by its parent, so the nested calls cannot read outside the index, and
        // ensures that position moves forward.
        if (size < headerSize || size > left)
            return damaged ("the " + nameOf (type) + " box in the moov box " + (size < headerSize ? "is shorter than its header" : "runs past its end"));

        const auto payload = position + headerSize;

        if (depth < 4 && type == path[depth])
        {
            if (auto result = findChunkOffsets (payload, position + (size_t) size, depth + 1); result.failed())
                return result;
        }
        else if (depth == 4 && (type == fourCC ("stco") || type == fourCC ("co64")))
        {
            const auto wide = type == fourCC ("co64");

            if (size - headerSize < 8)
                return damaged ("the " + nameOf (type) + " box is shorter than its count");

            const auto count = read32 (bytes + payload + 4);

            // Multiplied in 64 bits, since a large count times 8 would overflow 32. The check
            // above keeps the subtraction from wrapping; spare bytes after the entries are
            // accepted.
            if ((juce::uint64) count * (wide ? 8u : 4u) > size - headerSize - 8)
                return damaged ("the " + nameOf (type) + " box holds fewer offsets than it counts");

            // The position is that of the first entry, counted from the start of the index and not
            // of the file. Each matching table is added, so a file with several tracks gives
            // several.
            offsetTables.push_back ({ payload + 8, count, wide });
        }

        position += (size_t) size;
    }

    return juce::Result::ok();
}

// Each offset points into a top-level box (the mdat, as a rule) and moves as far as that box does.
juce::Result Mp4FastStartCopier::moveChunkOffsets()
{
    // New start of each box, indexed by its place in the file. With ftyp of 32 bytes, mdat of 1000
    // and moov of 200, the mdat moves from 32 to 232.
    std::vector<juce::int64> movedStart (boxes.size());
    juce::int64 position = 0;

    for (const auto i : newOrder)
    {
        movedStart[i] = position;
        position += i == moov ? (juce::int64) index.getSize() : boxes[i].size;
    }

    auto* bytes = static_cast<juce::uint8*> (index.getData());

    for (const auto& table : offsetTables)
    {
        for (juce::uint32 entry = 0; entry < table.count; ++entry)
        {
            auto* at = bytes + table.at + (size_t) entry * (table.wide ? 8u : 4u);
            const auto offset = table.wide ? read64 (at) : (juce::uint64) read32 (at);

            // Checked before the offset is cast to a signed type and looked up; from here on it
            // lies inside one of the boxes.
            if (offset >= (juce::uint64) fileSize)
                return damaged ("a chunk offset points past the end of the file");

            // The last box starting at or before the offset holds it: the boxes cover the file.
            const auto holder = std::upper_bound (boxes.begin(), boxes.end(), (juce::int64) offset,
                                                  [] (juce::int64 value, const Box& box) { return value < box.start; }) - 1;
            const auto holderIndex = (size_t) (holder - boxes.begin());

            // The moov's contents may have changed size, so an offset into it has no reliable new
            // position.
            if (holderIndex == moov)
                return damaged ("a chunk offset points into the moov box");

            // Keeps the distance from the start of the box: with the mdat moved from 32 to 232,
            // offset 48 becomes 248.
            const auto moved = (juce::uint64) ((juce::int64) offset - holder->start + movedStart[holderIndex]);

            if (table.wide)
                write64 (at, moved);
            else if (moved > std::numeric_limits<juce::uint32>::max())
                return juce::Result::fail ("its chunk offsets pass 4 GiB with the index first, more than its stco box holds");
            else
                write32 (at, (juce::uint32) moved);
        }
    }

    return juce::Result::ok();
}

// Needs a successful read() first. The sink receives the output in sequence, and its first failure
// ends the copy, leaving what it has already taken in place.
juce::Result Mp4FastStartCopier::copyOnto (const Sink& sink) const
{
    // In this case read() stopped before loading the index, so the file is passed on byte for
    // byte.
    if (isIndexFirst())
        return copyRange (0, fileSize, sink);

    for (const auto i : newOrder)
    {
        const auto result = i == moov ? sink (static_cast<const char*> (index.getData()), index.getSize())
                                      : copyRange (boxes[i].start, boxes[i].size, sink);

        if (result.failed())
            return result;
    }

    return juce::Result::ok();
}

juce::Result Mp4FastStartCopier::copyRange (juce::int64 start, juce::int64 size, const Sink& sink) const
{
    // One block of 1 MiB is reused throughout, so memory use does not depend on the size of the
    // media data.
    std::vector<char> block (1 << 20);

    for (juce::int64 done = 0; done < size;)
    {
        // The last block is cut to what remains: a box of 2,500,000 bytes goes out as two blocks
        // of 1,048,576 and one of 402,848.
        const auto wanted = (size_t) std::min<juce::int64> ((juce::int64) block.size(), size - done);

        if (! readAt (file, start + done, block.data(), wanted))
            return readFailure();

        if (auto result = sink (block.data(), wanted); result.failed())
            return result;

        done += (juce::int64) wanted;
    }

    return juce::Result::ok();
}
