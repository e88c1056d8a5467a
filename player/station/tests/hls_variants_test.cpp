// Reading an HLS master playlist's variants, and the order they are tried in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/hls_variants.h"

namespace quenda::station {
namespace {

const std::string kBase = "https://radio.example/hls/master.m3u8";

std::vector<std::string> urls(const std::vector<HlsVariant>& variants) {
    std::vector<std::string> out;
    for (const HlsVariant& v : variants) out.push_back(v.url);
    return out;
}

bool decodesAll(HlsCodec) { return true; }

TEST(HlsVariants, ReadsTheMastersVariantsAndTheirAudio) {
    const std::string text =
        "#EXTM3U\n"
        "#EXT-X-VERSION:3\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",URI=\"audio/en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,URI=\"audio/main.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"muxed\",NAME=\"In the variant\",DEFAULT=YES\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\n"
        "low.m3u8\n"
        "#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2,avc1.42e01e\",RESOLUTION=640x360,BANDWIDTH=900000,AUDIO=\"aud\"\n"
        "\n"
        "#EXT-X-I-FRAMES-ONLY\n"  // a tag between a variant and its address
        "video/360.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=128000,AUDIO=\"muxed\"\n"
        "//cdn.example/128.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=96000\n"
        "file:///etc/passwd\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=12x\n"
        "../nobandwidth.m3u8\n";
    const HlsMaster master = hlsMaster(text, kBase);
    EXPECT_TRUE(master.isMaster);
    EXPECT_EQ(master.listed, 5);
    ASSERT_EQ(master.variants.size(), 4u);  // the file: variant left out
    EXPECT_EQ(master.variants[0].url, "https://radio.example/hls/low.m3u8");
    EXPECT_EQ(master.variants[0].bandwidth, 64000);
    EXPECT_EQ(master.variants[0].codecs, std::vector<std::string>{"mp4a.40.5"});
    // The audio comes apart: its default rendition plays.
    EXPECT_EQ(master.variants[1].url, "https://radio.example/hls/audio/main.m3u8");
    EXPECT_EQ(master.variants[1].bandwidth, 900000);
    EXPECT_EQ(master.variants[1].codecs, (std::vector<std::string>{"mp4a.40.2", "avc1.42e01e"}));
    EXPECT_EQ(master.variants[2].url, "https://cdn.example/128.m3u8");
    EXPECT_EQ(master.variants[3].url, "https://radio.example/nobandwidth.m3u8");
    EXPECT_EQ(master.variants[3].bandwidth, 0);

    // Audio alone first, the highest bandwidth first, none given last.
    EXPECT_EQ(urls(rankedVariants(master, decodesAll)),
              (std::vector<std::string>{"https://cdn.example/128.m3u8", "https://radio.example/hls/low.m3u8",
                                        "https://radio.example/nobandwidth.m3u8",
                                        "https://radio.example/hls/audio/main.m3u8"}));

    // A media playlist names segments, not variants.
    const HlsMaster media = hlsMaster("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\nseg0.ts\n", kBase);
    EXPECT_FALSE(media.isMaster);
    EXPECT_TRUE(media.variants.empty());
}

TEST(HlsVariants, OnlyVariantsWhoseAudioDecodesAreTried) {
    const std::string text =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\"ac-4.02.01.01\"\nac4.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=400000,CODECS=\"ec-3\"\neac3.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS=\"opus\"\nopus.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=200000,CODECS=\"mp4a.40.42\"\nusac.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=140000,CODECS=\"mp4a.40.2\"\naac.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=140000,CODECS=\"mp4a.40.2\"\naac.m3u8\n"  // listed twice
        "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.34\"\nmp3.m3u8\n";
    const HlsMaster master = hlsMaster(text, kBase);
    // A decoder without E-AC-3: AC-4 never decodes, USAC is left to the open.
    const auto noEac3 = [](HlsCodec codec) { return codec != HlsCodec::Eac3; };
    std::vector<std::string> names;
    for (const HlsVariant& v : rankedVariants(master, noEac3)) names.push_back(v.url.substr(kBase.size() - 11));
    EXPECT_EQ(names, (std::vector<std::string>{"opus.m3u8", "usac.m3u8", "aac.m3u8", "mp3.m3u8"}));

    struct Case {
        const char* name;
        HlsCodec codec;
    };
    const Case cases[] = {
        {"mp4a.40.2", HlsCodec::Aac},  {"MP4A.40.5", HlsCodec::Aac},   {"mp4a.40.29", HlsCodec::Aac},
        {"mp4a.67", HlsCodec::Aac},    {"mp4a.40.34", HlsCodec::Mp3},  {"mp4a.6B", HlsCodec::Mp3},
        {"ac-3", HlsCodec::Ac3},       {"mp4a.a6", HlsCodec::Eac3},    {"Opus", HlsCodec::Opus},
        {"fLaC", HlsCodec::Flac},      {"alac", HlsCodec::Alac},       {"mhm1.0x0D", HlsCodec::UndecodableAudio},
        {"avc1.64001f", HlsCodec::Video}, {"hvc1.1.6.L93.B0", HlsCodec::Video}, {"wvtt", HlsCodec::Text},
        {"mp4a.40.42", HlsCodec::Unknown}, {"xyz1", HlsCodec::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(hlsCodec(c.name), c.codec) << c.name;
}

TEST(HlsVariants, TellsTheVariantInTheListenersWords) {
    HlsVariant variant;
    variant.bandwidth = 140000;
    EXPECT_EQ(variantText(variant, 2), "the 140 kbit/s variant of 2");
    variant.bandwidth = 95500;
    EXPECT_EQ(variantText(variant, 3), "the 96 kbit/s variant of 3");
    variant.bandwidth = 0;
    EXPECT_EQ(variantText(variant, 1), "a variant of 1 that gives no bandwidth");
}

}  // namespace
}  // namespace quenda::station
