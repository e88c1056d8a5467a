// Resolving a playlist's entries against the playlist's own address.
#include <gtest/gtest.h>

#include <string>

#include "station/playlist_links.h"
#include "station/web_address.h"

namespace quenda::station {
namespace {

// References resolved as a browser resolves links (the normal and abnormal
// examples of RFC 3986, 5.4, for those that give a web address), and what
// may never come out of a playlist.
TEST(WebAddress, ResolvesLikeABrowserAndGivesOnlyWebAddresses) {
    const std::string base = "http://a/b/c/d;p?q";
    struct Case {
        const char* reference;
        const char* resolved;  // "": refused
    };
    const Case cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"listen/stream.mp3", "http://a/b/c/listen/stream.mp3"},
        // Whole web addresses pass as they are.
        {"HTTPS://other:8443/live?x=1", "HTTPS://other:8443/live?x=1"},
        // Never a local file or another protocol, whatever the form.
        {"file:///etc/passwd", ""},
        {"FILE:/etc/passwd", ""},
        {"pipe:0", ""},
        {"ftp://a/g", ""},
        {"c:/music/a.mp3", ""},
        {"C:\\music\\a.mp3", ""},
        {"music\\a.mp3", ""},
        {"http:g", ""},       // a scheme without a host
        {"http://", ""},
        {"https:///path", ""},
        {"", ""},
        {"with space.mp3", ""},
        {"tab\there", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveWebAddress(base, c.reference), c.resolved) << c.reference;

    // A base without a path stands at the root; a base that is no web
    // address resolves nothing, and leaves whole web addresses as they are.
    EXPECT_EQ(resolveWebAddress("https://radio.example:8000", "live"), "https://radio.example:8000/live");
    EXPECT_EQ(resolveWebAddress("https://radio.example?list=1", "live"), "https://radio.example/live");
    for (const char* notWeb : {"", "/home/user/list.m3u", "file:///home/user/list.m3u", "ftp://a/list.m3u"}) {
        EXPECT_EQ(resolveWebAddress(notWeb, "stream.mp3"), "") << notWeb;
        EXPECT_EQ(resolveWebAddress(notWeb, "//host/stream.mp3"), "") << notWeb;
        EXPECT_EQ(resolveWebAddress(notWeb, "http://host/stream.mp3"), "http://host/stream.mp3") << notWeb;
    }
}

// Every kind of link resolves its relative entries against its own address;
// read without one, they are refused as before.
TEST(WebAddress, PlaylistEntriesResolveAgainstThePlaylist) {
    const std::string base = "http://radio.example/links/station.pls";
    struct Case {
        LinkKind kind;
        std::string text;
    };
    const Case cases[] = {
        {LinkKind::Pls, "[playlist]\nFile1=../live/a.mp3\nFile2=http://other/b\nFile3=file:///c\n"},
        {LinkKind::M3u, "#EXTM3U\n../live/a.mp3\nhttp://other/b\nfile:///c\n"},
        {LinkKind::Xspf, "<playlist><location>../live/a.mp3</location><location>http://other/b</location>"
                         "<location>file:///c</location></playlist>"},
        {LinkKind::Asx, "<asx><entry><ref href=\"../live/a.mp3\"/><ref href=\"http://other/b\"/>"
                        "<ref href=\"file:///c\"/></entry></asx>"},
    };
    for (const Case& c : cases) {
        const PlaylistEntries resolved = playlistEntries(c.kind, c.text, base);
        EXPECT_EQ(resolved.urls, (std::vector<std::string>{"http://radio.example/live/a.mp3", "http://other/b"}))
            << linkKindName(c.kind);
        EXPECT_EQ(resolved.refused, 1u) << linkKindName(c.kind);
        const PlaylistEntries local = playlistEntries(c.kind, c.text, "/home/user/station.pls");
        EXPECT_EQ(local.urls, std::vector<std::string>{"http://other/b"}) << linkKindName(c.kind);
        EXPECT_EQ(local.refused, 2u) << linkKindName(c.kind);
    }
}

}  // namespace
}  // namespace quenda::station
