/*
 * Checks FrameParser, which cuts a byte stream into frames made by EncodeFrame: a header of
 * kFrameHeaderSize bytes carrying type, wait and reserved bytes, then text ended by a bell or NUL
 * terminator. The same sample stream is fed whole, split at every offset and in fixed-size chunks,
 * and must yield the same four frames each time, with incomplete bytes held between Feed calls.
 * The limit tests show that the size limit counts header, text and terminator, and that once Feed
 * fails, every later call fails too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame.h"

namespace vp::agent {
namespace {

// Frames covering both terminators, a waited frame and empty texts.
std::string SampleStream() {
  // The terminator is passed explicitly here; other tests rely on EncodeFrame's default.
  return EncodeFrame(kMsgFile, 0, R"({"path":"/tmp/a"})", kBell) +
         EncodeFrame(kMsgSignal, 1, R"({"intercepted_function":"fopen"})", 0x00) +
         EncodeFrame(kMsgStatistics, 1, "", kBell) + EncodeFrame(kMsgError, 0, "", 0x00);
}

// Only the first frame's reserved flag is checked; the reserved-byte test covers that flag
// separately.
void ExpectSampleFrames(const std::vector<Frame>& frames) {
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, kMsgFile);
  EXPECT_EQ(frames[0].wait, 0u);
  EXPECT_EQ(frames[0].text, R"({"path":"/tmp/a"})");
  EXPECT_EQ(frames[0].terminator, kBell);
  EXPECT_TRUE(frames[0].reserved_zero);
  EXPECT_EQ(frames[1].type, kMsgSignal);
  EXPECT_EQ(frames[1].wait, 1u);
  EXPECT_EQ(frames[1].text, R"({"intercepted_function":"fopen"})");
  EXPECT_EQ(frames[1].terminator, 0x00);
  EXPECT_EQ(frames[2].type, kMsgStatistics);
  EXPECT_EQ(frames[2].text, "");
  EXPECT_EQ(frames[2].terminator, kBell);
  EXPECT_EQ(frames[3].type, kMsgError);
  EXPECT_EQ(frames[3].text, "");
  EXPECT_EQ(frames[3].terminator, 0x00);
}

// No bytes are pending once the last terminator has been consumed.
TEST(FrameParserTest, BackToBackFramesInOneBuffer) {
  FrameParser parser;
  std::vector<Frame> frames;
  const std::string stream = SampleStream();
  ASSERT_TRUE(parser.Feed(stream.data(), stream.size(), &frames));
  ExpectSampleFrames(frames);
  EXPECT_EQ(parser.pending_bytes(), 0u);
}

// Every way of cutting the stream in two, so each header byte, text byte
// and terminator lands on a chunk boundary once.
TEST(FrameParserTest, EverySplitPointGivesTheSameFrames) {
  // The cut runs from 0 to the full size inclusive, so one of the two Feed calls is empty; a
  // zero-length Feed must succeed and add nothing.
  const std::string stream = SampleStream();
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    FrameParser parser;
    std::vector<Frame> frames;
    ASSERT_TRUE(parser.Feed(stream.data(), cut, &frames));
    ASSERT_TRUE(parser.Feed(stream.data() + cut, stream.size() - cut, &frames));
    ExpectSampleFrames(frames);
  }
}

TEST(FrameParserTest, FixedSizeChunksIncludingSingleBytes) {
  const std::string stream = SampleStream();
  // Sizes from a single byte upward, so chunk boundaries land at many different offsets in
  // headers, texts and terminators.
  for (size_t chunk : {1u, 2u, 3u, 7u, 23u, 24u, 25u, 31u}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    FrameParser parser;
    std::vector<Frame> frames;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      const size_t len = std::min(chunk, stream.size() - off);
      ASSERT_TRUE(parser.Feed(stream.data() + off, len, &frames));
    }
    ExpectSampleFrames(frames);
  }
}

// All but the last byte yields no frame and leaves every byte pending; the final terminator byte
// completes the frame.
TEST(FrameParserTest, PartialFrameIsHeldUntilItsTerminator) {
  const std::string f = EncodeFrame(kMsgDirect, 1, R"({"a":1})");
  FrameParser parser;
  std::vector<Frame> frames;
  ASSERT_TRUE(parser.Feed(f.data(), f.size() - 1, &frames));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(parser.pending_bytes(), f.size() - 1);
  ASSERT_TRUE(parser.Feed(f.data() + f.size() - 1, 1, &frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, R"({"a":1})");
}

// Terminator-like bytes inside the header (type 7, wait 0, zero reserved
// bytes) must not end the frame.
TEST(FrameParserTest, HeaderBytesAreNeverTerminators) {
  const std::string f = EncodeFrame(0x07000700u, 0, "{}");
  FrameParser parser;
  std::vector<Frame> frames;
  ASSERT_TRUE(parser.Feed(f.data(), f.size(), &frames));
  ASSERT_EQ(frames.size(), 1u);
  // The type comes back whole, so none of its 0x07 or 0x00 bytes was taken as the end of the text.
  EXPECT_EQ(frames[0].type, 0x07000700u);
  EXPECT_EQ(frames[0].text, "{}");
}

// The fifth argument sets the 16 reserved bytes. One nonzero byte flags that frame only, and the
// next frame, with all-zero bytes, is not flagged.
TEST(FrameParserTest, NonZeroReservedBytesAreFlagged) {
  std::string reserved(16, '\0');
  reserved[15] = 1;
  const std::string f = EncodeFrame(kMsgError, 1, "{}", kBell, reserved) +
                        EncodeFrame(kMsgError, 1, "{}", kBell, std::string(16, '\0'));
  FrameParser parser;
  std::vector<Frame> frames;
  ASSERT_TRUE(parser.Feed(f.data(), f.size(), &frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].reserved_zero);
  EXPECT_TRUE(frames[1].reserved_zero);
}

// Unknown type 99, wait 5 and non-JSON bytes are passed through unchecked, and the following frame
// is still parsed.
TEST(FrameParserTest, GarbageTextIsStillDeliveredAsAFrame) {
  const std::string f = EncodeFrame(99, 5, "\x01\xff not json") + EncodeFrame(kMsgHalt, 0, "{}");
  FrameParser parser;
  std::vector<Frame> frames;
  ASSERT_TRUE(parser.Feed(f.data(), f.size(), &frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 99u);
  EXPECT_EQ(frames[0].wait, 5u);
  EXPECT_EQ(frames[0].text, "\x01\xff not json");
  EXPECT_EQ(frames[1].type, kMsgHalt);
}

// With a 64-byte limit, the text is 64 minus the header minus 1 bytes, so header, text and
// terminator come to exactly 64 bytes, which is allowed.
TEST(FrameParserTest, FrameExactlyAtTheLimitIsAccepted) {
  const size_t limit = 64;
  const std::string text(limit - kFrameHeaderSize - 1, 'a');
  const std::string f = EncodeFrame(kMsgFile, 0, text);
  ASSERT_EQ(f.size(), limit);
  FrameParser parser(limit);
  std::vector<Frame> frames;
  ASSERT_TRUE(parser.Feed(f.data(), f.size(), &frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, text);
}

// The big frame's text is limit minus header bytes, so with its terminator it is 65 bytes. Feed
// fails and the error names the limit. The earlier frame is kept, and nothing of the oversize
// frame stays pending.
TEST(FrameParserTest, OversizeFrameBreaksTheStreamWithoutBufferingIt) {
  const size_t limit = 64;
  const std::string ok = EncodeFrame(kMsgFile, 0, "{}");
  const std::string big = EncodeFrame(kMsgFile, 0, std::string(limit - kFrameHeaderSize, 'a'));
  FrameParser parser(limit);
  std::vector<Frame> frames;
  const std::string stream = ok + big;
  EXPECT_FALSE(parser.Feed(stream.data(), stream.size(), &frames));
  EXPECT_TRUE(parser.failed());
  EXPECT_NE(parser.error().find("64"), std::string::npos) << parser.error();
  // The frame before the oversize one is still delivered.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(parser.pending_bytes(), 0u);
  // Once broken, the stream stays broken.
  EXPECT_FALSE(parser.Feed(ok.data(), ok.size(), &frames));
  EXPECT_EQ(frames.size(), 1u);
}

// A sender that never terminates is cut off as soon as it passes the
// limit, not when (if ever) the terminator arrives.
TEST(FrameParserTest, UnterminatedFrameFailsOnceItReachesTheLimit) {
  // With a 100-byte limit, header plus filler make 99 bytes, which is still accepted because a
  // terminator could follow. The 100th byte is not a terminator, so the frame can no longer fit
  // and Feed fails.
  const size_t limit = 100;
  FrameParser parser(limit);
  std::vector<Frame> frames;
  const std::string header = EncodeFrame(kMsgFile, 0, "").substr(0, kFrameHeaderSize);
  ASSERT_TRUE(parser.Feed(header.data(), header.size(), &frames));
  const std::string filler(limit - kFrameHeaderSize - 1, 'a');
  ASSERT_TRUE(parser.Feed(filler.data(), filler.size(), &frames));  // room left for the terminator
  EXPECT_FALSE(parser.Feed("a", 1, &frames));
  EXPECT_TRUE(frames.empty());
}

// Any type without a name maps to "unknown".
TEST(MessageTypeNameTest, KnownAndUnknownTypes) {
  EXPECT_STREQ(MessageTypeName(kMsgSignal), "verdict request");
  EXPECT_STREQ(MessageTypeName(kMsgStatistics), "statistics report");
  EXPECT_STREQ(MessageTypeName(5), "unknown");
}

}  // namespace
}  // namespace vp::agent
