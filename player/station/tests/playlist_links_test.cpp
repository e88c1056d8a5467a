// Telling station links from audio, and reading their entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/playlist_links.h"

namespace quenda::station {
namespace {

TEST(PlaylistLinks, TellsPlaylistsFromAudioByTypeAndFirstBytes) {
    const std::string mp3Frame("\xFF\xFB\x90\x64\x00\x00\x00\x00http://", 16);
    const std::string asfHeader("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
    struct Case {
        const char* type;
        std::string head;
        LinkKind kind;
    };
    const Case cases[] = {
        {"audio/x-scpls", "[playlist]\nFile1=http://a/\n", LinkKind::Pls},
        {"audio/mpeg", "\xEF\xBB\xBF  [Playlist]\r\nFile1=http://a/\r\n", LinkKind::Pls},  // the type lies
        {"audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,A\nhttp://a/\n", LinkKind::M3u},
        {"audio/x-mpegurl", "http://a/\nhttp://b/\n", LinkKind::M3u},  // no header
        {"text/plain", "# my station\n\nhttps://a/live\n", LinkKind::M3u},
        {"application/octet-stream", "HTTP://A/\n", LinkKind::M3u},
        {"application/vnd.apple.mpegurl", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\nseg0.ts\n",
         LinkKind::Hls},
        {"audio/mpegurl; charset=utf-8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n", LinkKind::Hls},
        {"application/xspf+xml", "<?xml version=\"1.0\"?>\n<playlist version=\"1\">", LinkKind::Xspf},
        {"video/x-ms-asf", "<ASX version=\"3.0\"><Entry><Ref href=\"http://a/\"/></Entry></ASX>", LinkKind::Asx},
        {"video/x-ms-asf", asfHeader, LinkKind::Audio},  // Windows Media audio, not a playlist
        {"audio/x-mpegurl", mp3Frame, LinkKind::Audio},   // binary, whatever the type says
        {"audio/mpeg", mp3Frame, LinkKind::Audio},
        {"audio/mpeg", "ID3\x04\x00\x00\x00\x00\x00\x00", LinkKind::Audio},
        {"text/html", "<!DOCTYPE html><html><body>Listen</body></html>", LinkKind::Audio},
        {"", "", LinkKind::Audio},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyLink(c.type, c.head), c.kind) << c.type << " | " << c.head;
    }
    // HLS tags after a long comment are found once the whole text is looked at.
    const std::string late = "#EXTM3U\n#" + std::string(600, 'c') + "\n#EXT-X-TARGETDURATION:6\nseg0.ts\n";
    EXPECT_EQ(classifyLink("audio/x-mpegurl", late.substr(0, kLinkSniffBytes)), LinkKind::M3u);
    EXPECT_EQ(classifyLink("audio/x-mpegurl", late), LinkKind::Hls);
    // Markup that does not say what it is at its start is looked at whole.
    bool whole = false;
    EXPECT_EQ(classifyLink("text/xml", "<?xml version=\"1.0\"?>\n<!-- a long comment -->", &whole), LinkKind::Audio);
    EXPECT_TRUE(whole);
    classifyLink("audio/mpeg", mp3Frame, &whole);
    EXPECT_FALSE(whole);
}

TEST(PlaylistLinks, ReadsEntriesInOrderAndKeepsOnlyWebAddresses) {
    struct Case {
        LinkKind kind;
        std::string text;
        std::vector<std::string> urls;
        std::size_t refused;
    };
    const Case cases[] = {
        {LinkKind::Pls,
         "[playlist]\r\nNumberOfEntries=3\r\nFile2=http://two/\r\nTitle1=One\r\nfile1= http://one/ \r\n"
         "File3=file:///etc/passwd\r\nFileX=http://bad/\r\nVersion=2\r\n",
         {"http://one/", "http://two/"},
         1},
        {LinkKind::M3u,
         "\xEF\xBB\xBF#EXTM3U\n#EXTINF:-1,One\nhttp://one/live\n\n/etc/passwd\nrelative.mp3\nHTTPS://two/\n"
         "mms://three/\nhttp://with space/\n",
         {"http://one/live", "HTTPS://two/"},
         4},
        {LinkKind::Xspf,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">"
         "<trackList><track><title>One</title><location>http://one/?a=1&amp;b=2</location></track>"
         "<track><location> <![CDATA[http://two/x]]> </location></track>"
         "<track><location>file:///tmp/a.wav</location></track></trackList></playlist>",
         {"http://one/?a=1&b=2", "http://two/x"},
         1},
        {LinkKind::Asx,
         "<ASX version=\"3.0\"><Title>Radio</Title><Entry><REF HREF=\"mms://one/\" /><Ref href = 'http://two/'/>"
         "</Entry><Entry><ref href=\"http://three/&amp;x\"></ref></Entry><EntryRef href=\"http://four/more.asx\"/>"
         "<Reference href=\"http://not-a-ref/\"/></ASX>",
         {"http://two/", "http://three/&x", "http://four/more.asx"},
         1},
    };
    for (const Case& c : cases) {
        const PlaylistEntries entries = playlistEntries(c.kind, c.text);
        EXPECT_EQ(entries.urls, c.urls) << linkKindName(c.kind);
        EXPECT_EQ(entries.refused, c.refused) << linkKindName(c.kind);
    }
}

// Cut-off and malformed playlists: nothing is read past the text, and what is
// not a whole web address is left out.
TEST(PlaylistLinks, BrokenPlaylistsGiveOnlyWholeAddresses) {
    struct Case {
        LinkKind kind;
        std::string text;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {LinkKind::Pls, "[playlist]\nFile1", {}},
        {LinkKind::Pls, "[playlist]\nFile=http://a/\nFile1=\nFile99999999999999999999=http://b/", {"http://b/"}},
        {LinkKind::M3u, "#EXTM3U", {}},
        {LinkKind::M3u, std::string("http://a/\0http://b/\nhttp://c/", 29), {"http://c/"}},  // a NUL in a line
        {LinkKind::Xspf, "<playlist><location>http://a/", {}},
        {LinkKind::Xspf, "<playlist><location", {}},
        {LinkKind::Xspf, "<location>http://a/&amp</location><location>http://b/&#0;&#x41;</location>",
         {"http://a/&amp", "http://b/&#0;A"}},
        {LinkKind::Asx, "<asx><ref", {}},
        {LinkKind::Asx, "<asx><ref href=", {}},
        {LinkKind::Asx, "<asx><ref href=\"http://a/", {}},
        {LinkKind::Asx, "<asx><ref href=http://a/>", {}},
        {LinkKind::Asx, "<asx><refx href=\"http://a/\"/><ref nohref=\"http://b/\" href=\"http://c/\"/>", {"http://c/"}},
        {LinkKind::Hls, "#EXTM3U\n#EXT-X-VERSION:3\nhttp://a/seg.ts\n", {}},
        {LinkKind::Audio, "http://a/\n", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(playlistEntries(c.kind, c.text).urls, c.urls) << linkKindName(c.kind) << ": " << c.text;
    }
}

TEST(PlaylistLinks, TriesAtMostAHundredEntries) {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "http://station" + std::to_string(i) + "/\n";
    const PlaylistEntries entries = playlistEntries(LinkKind::M3u, text);
    ASSERT_EQ(entries.urls.size(), kMaxPlaylistEntries);
    EXPECT_EQ(entries.urls.front(), "http://station0/");
    EXPECT_EQ(entries.urls.back(), "http://station99/");
    EXPECT_EQ(entries.refused, 50u);
}

}  // namespace
}  // namespace quenda::station
