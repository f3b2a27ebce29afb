// Files of more than two channels through the renderer: the layout a file declares is the one its
// output declares and the one its loudness is weighed by; what cannot apply to them is refused
// before any pass.

#include "RenderTestFiles.h"

#include <cstring>
#include <string>
#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>

namespace
{
// A WAV file's channel mask as its bytes say, read without libsndfile; 0 for a file without one.
juce::uint32 channelMaskOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    const auto* data = static_cast<const char*> (bytes.getData());

    for (size_t i = 12; i + 48 <= bytes.getSize(); ++i)
        if (std::memcmp (data + i, "fmt ", 4) == 0)
        {
            const auto size = juce::ByteOrder::littleEndianInt (data + i + 4);
            const auto tag = juce::ByteOrder::littleEndianShort (data + i + 8);
            return size >= 40 && tag == 0xfffe ? juce::ByteOrder::littleEndianInt (data + i + 8 + 20) : 0;
        }

    return 0;
}

// Noise at its own level on every channel, all under the limiter's first stage (-10 dBFS).
juce::AudioBuffer<float> programme (int numChannels, int numSamples)
{
    juce::AudioBuffer<float> audio (numChannels, numSamples);
    juce::Random random (11);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < numSamples; ++i)
            audio.setSample (channel, i, (random.nextFloat() * 2.0f - 1.0f) * (0.02f + 0.03f * (float) channel));

    return audio;
}

// A WAV (or CAF, AIFF) file declaring `map` (libsndfile's names) as its layout; none: no layout written.
void writeDeclared (const juce::File& file, const juce::AudioBuffer<float>& audio, std::vector<int> map)
{
    SF_INFO info {};
    info.samplerate = 48000;
    info.channels = audio.getNumChannels();
    info.format = (file.hasFileExtension ("caf") ? SF_FORMAT_CAF : file.hasFileExtension ("aiff") ? SF_FORMAT_AIFF
                   : map.empty() ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | SF_FORMAT_PCM_24;
    auto* sound = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    ASSERT_NE (sound, nullptr);

    if (! map.empty())
    {
        ASSERT_EQ (sf_command (sound, SFC_SET_CHANNEL_MAP_INFO, map.data(), (int) (map.size() * sizeof (int))), SF_TRUE);
    }

    std::vector<float> interleaved ((size_t) (audio.getNumSamples() * audio.getNumChannels()));
    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            interleaved[(size_t) (i * audio.getNumChannels() + channel)] = audio.getSample (channel, i);

    sf_writef_float (sound, interleaved.data(), audio.getNumSamples());
    ASSERT_EQ (sf_close (sound), 0);
}

constexpr int L = SF_CHANNEL_MAP_LEFT, R = SF_CHANNEL_MAP_RIGHT, C = SF_CHANNEL_MAP_CENTER, LFE = SF_CHANNEL_MAP_LFE,
              BL = SF_CHANNEL_MAP_REAR_LEFT, BR = SF_CHANNEL_MAP_REAR_RIGHT, SL = SF_CHANNEL_MAP_SIDE_LEFT,
              SR = SF_CHANNEL_MAP_SIDE_RIGHT, BC = SF_CHANNEL_MAP_REAR_CENTER;

struct LayoutCase
{
    const char* name; // the input's, whose extension gives its format
    int numChannels;
    std::vector<int> declared; // empty: no mask
    juce::uint32 writtenMask;
    std::vector<int> fromInput = {}; // the input's channel in each of the output's places; empty: the same
};

TEST (RenderSurround, TheOutputDeclaresTheInputsLayout)
{
    const LayoutCase cases[] {
        { "five_one_sides.wav", 6, { L, R, C, LFE, SL, SR }, 0x60f },  // ffmpeg's 5.1
        { "five_one_back.wav", 6, { L, R, C, LFE, BL, BR }, 0x3f },    // WAVE's 5.1
        { "seven_one.wav", 8, { L, R, C, LFE, BL, BR, SL, SR }, 0x63f },
        { "six_one.wav", 7, { L, R, C, LFE, BC, SL, SR }, 0x70f },
        { "quad_declared.wav", 4, { L, R, BL, BR }, 0x33 },
        { "five_one_mpeg_c.caf", 6, { L, C, R, BL, BR, LFE }, 0x3f, { 0, 2, 1, 5, 3, 4 } }, // a CAF channel layout
        { "five_one_mpeg_c.aiff", 6, { L, C, R, BL, BR, LFE }, 0x3f, { 0, 2, 1, 5, 3, 4 } },
        { "five_one_undeclared.wav", 6, {}, 0x3f },                    // the usual layout for the count
        { "seven_one_undeclared.wav", 8, {}, 0x63f },
        { "three_undeclared.wav", 3, {}, 0x7 },
        { "five_one_undeclared.flac", 6, {}, 0x3f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rendertest::Folder folder;
        const auto input = programme (c.numChannels, 24000);
        const auto in = folder / c.name;

        if (in.hasFileExtension ("flac"))
            rendertest::writeAudio (in, input, 48000.0, 24, false);
        else
            writeDeclared (in, input, c.declared);

        const auto outcome = rendertest::render (in, folder / "out.wav", rendertest::optionsFor ({}, "out.wav"));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_EQ (channelMaskOf (folder / "out.wav"), c.writtenMask);
        const auto output = rendertest::readAudio (folder / "out.wav").audio;
        ASSERT_EQ (output.getNumChannels(), c.numChannels);

        // Each channel at its own level, all under the threshold: the same gain on every one.
        const auto source = [&] (int channel) { return c.fromInput.empty() ? channel : c.fromInput[(size_t) channel]; };
        const auto gain = output.getRMSLevel (0, 0, output.getNumSamples()) / input.getRMSLevel (source (0), 0, input.getNumSamples());

        for (int channel = 1; channel < c.numChannels; ++channel)
            EXPECT_NEAR (output.getRMSLevel (channel, 0, output.getNumSamples()) / input.getRMSLevel (source (channel), 0, input.getNumSamples()),
                         gain, 0.001f) << "channel " << channel;
    }
}

// A layout in another order than WAVE's (Opus decodes 5.1 as L C R Ls Rs LFE) is written in WAVE's,
// which FLAC's fixed assignments share: each channel lands where its position is.
// FLAC's own assignment for five and six channels puts the surrounds at the back, ffmpeg's at the
// sides: a FLAC of more than two channels names its layout, so that every reader takes the same.
TEST (RenderSurround, AFlacOfMoreThanTwoChannelsNamesItsLayout)
{
    const LayoutCase cases[] {
        { "five_one_back.wav", 6, { L, R, C, LFE, BL, BR }, 0x3f },
        { "five_one_sides.wav", 6, { L, R, C, LFE, SL, SR }, 0x60f },
        { "five_back.wav", 5, { L, R, C, BL, BR }, 0x37 },
        { "quad.wav", 4, { L, R, BL, BR }, 0x33 },
        { "stereo.wav", 2, { L, R }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rendertest::Folder folder;
        writeDeclared (folder / c.name, programme (c.numChannels, 24000), c.declared);

        const auto outcome = rendertest::render (folder / c.name, folder / "out.flac", rendertest::optionsFor ({}, "out.flac"));
        ASSERT_TRUE (outcome.ok) << outcome.cause;

        TagLib::FLAC::File flac ((folder / "out.flac").getFullPathName().toRawUTF8(), false);
        ASSERT_TRUE (flac.isValid());
        const auto fields = flac.hasXiphComment() ? flac.xiphComment()->fieldListMap() : TagLib::Ogg::FieldListMap();
        const auto found = fields.find ("WAVEFORMATEXTENSIBLE_CHANNEL_MASK");
        const auto mask = found == fields.end() ? 0u : (juce::uint32) std::stoul (found->second.front().to8Bit(), nullptr, 16);
        EXPECT_EQ (mask, c.writtenMask);
    }
}

TEST (RenderSurround, ChannelsOutOfWaveOrderAreWrittenInIt)
{
    for (const auto* name : { "out.wav", "out.flac" })
    {
        SCOPED_TRACE (name);
        rendertest::Folder folder;
        AudioFileWriter::Settings settings;
        settings.container = juce::String (name).endsWith ("flac") ? AudioFileWriter::Container::flac : AudioFileWriter::Container::wav;
        settings.numChannels = 6;
        settings.bitsPerSample = 24;
        settings.floatingPoint = false;
        settings.channelTypes = ChannelLayout::vorbisOrder (6);
        juce::String error;
        auto writer = AudioFileWriter::create (std::make_unique<juce::FileOutputStream> (folder / name), settings, error);
        ASSERT_NE (writer, nullptr) << error;

        // Channel c holds c + 1, left-justified as the quantiser hands integers over.
        std::vector<int> samples[6];
        const int* channels[6];

        for (int c = 0; c < 6; ++c)
        {
            samples[c].assign (64, (c + 1) << 20);
            channels[c] = samples[c].data();
        }

        ASSERT_TRUE (writer->write (channels, 64));
        ASSERT_TRUE (writer->finish());
        writer.reset();

        const auto read = rendertest::readAudio (folder / name);
        ASSERT_EQ (read.audio.getNumChannels(), 6);
        std::vector<int> order;

        for (int channel = 0; channel < 6; ++channel)
            order.push_back (juce::roundToInt (read.audio.getSample (channel, 10) * 2048.0f) - 1);

        EXPECT_EQ (order, (std::vector<int> { 0, 2, 1, 5, 3, 4 })); // L R C LFE Ls Rs

        if (settings.container == AudioFileWriter::Container::wav)
        {
            EXPECT_EQ (channelMaskOf (folder / name), 0x3fu);
        }
    }
}

// Opus takes surround in Vorbis's order (5.1 as L C R Ls Rs LFE): a WAVE-ordered 5.1 and 7.1 come
// back from the decoder with each channel where its position is.
TEST (RenderSurround, OpusPutsEachChannelInVorbisPlace)
{
    for (const auto numChannels : { 6, 8 })
    {
        SCOPED_TRACE (numChannels);
        rendertest::Folder folder;
        AudioFileWriter::Settings settings;
        settings.container = AudioFileWriter::Container::opus;
        settings.numChannels = numChannels;
        settings.channelTypes = ChannelLayout::usual (numChannels);
        juce::String error;
        auto writer = AudioFileWriter::create (std::make_unique<juce::FileOutputStream> (folder / "out.opus"), settings, error);
        ASSERT_NE (writer, nullptr) << error;

        // A 100 Hz tone (the LFE passes it) at 0.05 more for every channel.
        juce::AudioBuffer<float> audio (numChannels, 48000);

        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (channel, i, 0.05f * (float) (channel + 1) * std::sin (2.0f * juce::MathConstants<float>::pi * 100.0f * (float) i / 48000.0f));

        ASSERT_TRUE (writer->write (audio.getArrayOfReadPointers(), audio.getNumSamples()));
        ASSERT_TRUE (writer->finish());
        writer.reset();

        auto decoded = InputAudio::open (std::make_unique<juce::FileInputStream> (folder / "out.opus"), error);
        ASSERT_NE (decoded, nullptr) << error;
        ASSERT_EQ (decoded->getChannelTypes(), ChannelLayout::vorbisOrder (numChannels));
        juce::AudioBuffer<float> back (numChannels, (int) decoded->getLength());
        ASSERT_TRUE (decoded->read (back, back.getNumSamples(), 0, error)) << error;
        const auto order = ChannelLayout::orderInto (settings.channelTypes, decoded->getChannelTypes());
        ASSERT_EQ ((int) order.size(), numChannels);

        for (int place = 0; place < numChannels; ++place)
            EXPECT_NEAR (back.getRMSLevel (place, 4800, 38400) / audio.getRMSLevel (order[(size_t) place], 4800, 38400), 1.0f, 0.05f)
                << "place " << place;
    }
}

// FFmpeg's AAC encoder takes a layout's channels in WAVE's order: a 5.1 in Vorbis's order (as an
// Opus input decodes) comes back from the decoder with each channel where its position is.
TEST (RenderSurround, M4aPutsEachChannelInItsPlace)
{
    rendertest::Folder folder;
    AudioFileWriter::Settings settings;
    settings.container = AudioFileWriter::Container::m4a;
    settings.numChannels = 6;
    settings.channelTypes = ChannelLayout::vorbisOrder (6);
    juce::String error;
    auto writer = AudioFileWriter::create (std::make_unique<juce::FileOutputStream> (folder / "out.m4a"), settings, error);
    ASSERT_NE (writer, nullptr) << error;

    // A 100 Hz tone (the LFE passes it) at 0.05 more for every channel.
    juce::AudioBuffer<float> audio (6, 48000);

    for (int channel = 0; channel < 6; ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (channel, i, 0.05f * (float) (channel + 1) * std::sin (2.0f * juce::MathConstants<float>::pi * 100.0f * (float) i / 48000.0f));

    ASSERT_TRUE (writer->write (audio.getArrayOfReadPointers(), audio.getNumSamples()));
    ASSERT_TRUE (writer->finish());
    writer.reset();

    auto decoded = InputAudio::open (std::make_unique<juce::FileInputStream> (folder / "out.m4a"), error);
    ASSERT_NE (decoded, nullptr) << error;
    ASSERT_EQ (decoded->getChannelTypes(), ChannelLayout::usual (6));
    juce::AudioBuffer<float> back (6, (int) decoded->getLength());
    ASSERT_TRUE (decoded->read (back, back.getNumSamples(), 0, error)) << error;
    const auto order = ChannelLayout::orderInto (settings.channelTypes, decoded->getChannelTypes());
    ASSERT_EQ ((int) order.size(), 6);

    for (int place = 0; place < 6; ++place)
        EXPECT_NEAR (back.getRMSLevel (place, 4800, 38400) / audio.getRMSLevel (order[(size_t) place], 4800, 38400), 1.0f, 0.05f)
            << "place " << place;
}

// The same four channels, the signal on the last one only: behind the listener it counts 1.5 dB
// up; declared an LFE, it is left out of the loudness, but not of the peaks.
TEST (RenderSurround, LoudnessWeighsEachChannelByTheLayoutTheFileDeclares)
{
    rendertest::Folder folder;
    auto audio = programme (4, 96000);

    for (int channel = 0; channel < 3; ++channel)
        audio.clear (channel, 0, audio.getNumSamples());

    juce::AudioBuffer<float> mono (1, audio.getNumSamples());
    mono.copyFrom (0, 0, audio, 3, 0, audio.getNumSamples());
    rendertest::writeAudio (folder / "front.wav", mono, 48000.0, 24, false);
    writeDeclared (folder / "rear.wav", audio, { L, R, BL, BR });
    writeDeclared (folder / "lfe.wav", audio, { L, R, C, LFE });

    const auto measured = [&] (const char* name)
    {
        const auto options = rendertest::parse ({ "--analyze", "--threshold", "0", name });
        std::atomic<bool> cancel { false };
        const auto outcome = FileRenderer (rendertest::settingsFor (options), {}).render (
            { rendertest::pathOf (folder / name), {}, name, {} }, cancel, {});
        EXPECT_TRUE (outcome.ok) << outcome.cause;
        return outcome.stats.inputLoudness;
    };

    const auto front = measured ("front.wav"), rear = measured ("rear.wav"), lfe = measured ("lfe.wav");
    EXPECT_NEAR (rear.integratedLufs - front.integratedLufs, 10.0 * std::log10 (1.41), 0.01);
    EXPECT_EQ (lfe.integratedLufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ (lfe.samplePeakDb, front.samplePeakDb);
    EXPECT_EQ (lfe.truePeakDb, rear.truePeakDb);
}

// Refused before any pass, each with its reason, and nothing written.
TEST (RenderSurround, WhatIsDefinedForMonoAndStereoOnlyIsRefused)
{
    struct Case
    {
        std::vector<const char*> arguments;
        const char* output;
        bool usage;
        const char* subject;
        const char* cause;
    };

    const Case cases[] {
        { { "--link", "off" }, "out.wav", true, "--link off", "in.wav has 6 channels; link off is defined for mono and stereo only" },
        { {}, "out.mp3", false, "out.mp3", "MP3 holds mono and stereo only, not 6 channels; write WAV or FLAC" },
        { { "--delivery", "podcast" }, "out.opus", false, "out.opus",
          "Opus holds 6 channels only in the layout Vorbis defines for that count, not in this file's; write WAV or FLAC" },
        { { "--delivery", "acx" }, "out.mp3", false, "in.wav", "has 6 channels; ACX takes mono or stereo only" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.cause);
        rendertest::Folder folder;
        // 6.0 with a back centre and no LFE: six channels as Vorbis does not define them.
        writeDeclared (folder / "in.wav", programme (6, 4800), { L, R, C, BC, SL, SR });
        juce::StringArray list;

        for (auto* argument : c.arguments)
            list.add (argument);

        list.addArray (juce::StringArray ("in.wav", c.output));
        const auto options = rendertest::parse (list);
        std::atomic<bool> cancel { false };
        const auto outcome = FileRenderer (rendertest::settingsFor (options, rendertest::pathOf (folder / c.output)),
                                           SettingsFromOptions::limiterSettings (options))
                                 .render ({ rendertest::pathOf (folder / "in.wav"), rendertest::pathOf (folder / c.output), "in.wav", c.output },
                                          cancel, {});

        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.usage, c.usage);
        EXPECT_EQ (outcome.subject, juce::String (c.subject));
        EXPECT_EQ (outcome.cause, juce::String (c.cause));
        EXPECT_EQ (outcome.passes, 0);
        EXPECT_EQ (folder.names(), juce::StringArray ("in.wav"));
    }
}
} // namespace
