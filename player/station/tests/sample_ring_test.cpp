// The ring between the network thread and pull(): bytes come out in order
// however the writes and reads fall across the ring's end, and the reader
// learns how it ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "station/sample_ring.h"

namespace quenda::station::test {
namespace {

using namespace std::chrono_literals;

std::uint8_t patternByte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

// A writer thread and a reader with sizes that share no factor with the
// ring's, so that writes and reads split at its end in every way; the writer
// waits for room many times over. Every byte arrives once and in order, and
// the end comes after the last one.
TEST(SampleRing, BytesComeOutInOrderAcrossTheRingsEnd) {
    constexpr std::size_t kCapacity = 1000;
    constexpr std::size_t kTotal = 200'003;
    SampleRing ring;
    ASSERT_TRUE(ring.allocate(kCapacity));
    std::atomic<bool> waitedForRoom{false};
    std::thread writer([&] {
        std::vector<std::uint8_t> chunk(337);
        for (std::size_t at = 0; at < kTotal; at += chunk.size()) {
            const std::size_t n = std::min(chunk.size(), kTotal - at);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(at + i);
            bool waited = false;
            ASSERT_TRUE(ring.write(chunk.data(), n, waited));
            if (waited) waitedForRoom = true;
        }
        ring.finish();
    });
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> piece(251);
    for (;;) {
        const std::int32_t n = ring.read(piece.data(), static_cast<std::uint32_t>(piece.size()), 1000ms);
        if (n < 0) break;
        ASSERT_LE(n, static_cast<std::int32_t>(piece.size()));
        got.insert(got.end(), piece.begin(), piece.begin() + n);
        if (got.size() % 17 == 0) std::this_thread::sleep_for(50us);  // let the ring fill now and then
    }
    writer.join();
    ASSERT_EQ(got.size(), kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], patternByte(i)) << "byte " << i;
    EXPECT_TRUE(waitedForRoom.load());
    EXPECT_EQ(ring.end(), SampleRing::End::Finished);
    EXPECT_EQ(ring.read(piece.data(), 1, 0ms), -1);
}

// stop() ends reading at once, bytes held or not, frees a writer that waits
// for room and a pause between retries; an end the reader has already met
// stays as it was.
TEST(SampleRing, StopEndsBothSides) {
    SampleRing ring;
    ASSERT_TRUE(ring.allocate(64));
    std::vector<std::uint8_t> bytes(100, 1);
    std::uint8_t out[8];
    EXPECT_EQ(ring.read(out, sizeof out, 10ms), 0) << "nothing written yet";
    bool writeResult = true;
    std::thread writer([&] {
        bool waited = false;
        writeResult = ring.write(bytes.data(), bytes.size(), waited);  // 36 bytes too many
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ring.waitForStop(10ms));
    EXPECT_EQ(ring.end(), SampleRing::End::None);
    ring.stop();
    writer.join();
    EXPECT_FALSE(writeResult);
    EXPECT_TRUE(ring.waitForStop(1h));
    EXPECT_EQ(ring.read(out, sizeof out, 10ms), -1);
    EXPECT_EQ(ring.end(), SampleRing::End::Stopped);

    SampleRing finished;
    ASSERT_TRUE(finished.allocate(64));
    finished.finish();
    EXPECT_EQ(finished.read(out, sizeof out, 10ms), -1);
    finished.stop();
    EXPECT_EQ(finished.end(), SampleRing::End::Finished);
}

}  // namespace
}  // namespace quenda::station::test
