// Frames sent by the module to the agent, and an incremental parser for a
// stream of them.
//
// A frame is a 24-byte header (u32 message type, u32 wait flag, 16 reserved
// bytes, both integers in host byte order), then JSON text, then one
// terminator byte: 0x07 (bell) or 0x00. There is no length field: the frame
// ends at the first 0x07 or 0x00 after the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vp::agent {

inline constexpr size_t kFrameHeaderSize = 24;
inline constexpr size_t kDefaultMaxFrameSize = 16u << 20;  // 16 MiB
inline constexpr uint8_t kBell = 0x07;

// Message types the module sends.
enum MessageType : uint32_t {
  kMsgHalt = 2,
  kMsgFile = 3,
  kMsgStatistics = 4,
  kMsgCommand = 7,
  kMsgSignal = 8,
  kMsgDirect = 10,
  kMsgError = 11,
};

// Human name of a message type ("verdict request", ...); "unknown" otherwise.
const char* MessageTypeName(uint32_t type);

struct Frame {
  uint32_t type = 0;
  uint32_t wait = 0;
  bool reserved_zero = true;  // all 16 reserved header bytes were zero
  uint8_t terminator = kBell; // 0x07 or 0x00
  std::string text;           // JSON text, terminator excluded
};

// Builds the wire bytes of a frame (used by tests and the self-check tools).
std::string EncodeFrame(uint32_t type, uint32_t wait, const std::string& text,
                        uint8_t terminator = kBell,
                        const std::string& reserved = std::string());

// Incremental frame parser. Feed it whatever read() returned; it hands back
// every frame completed by those bytes. A frame larger than the limit
// (header + text + terminator) breaks the stream for good: the caller is
// expected to drop the connection.
class FrameParser {
 public:
  explicit FrameParser(size_t max_frame_size = kDefaultMaxFrameSize);

  // Appends complete frames to `out`. Returns false once the stream is
  // broken (frames completed before the breaking byte are still appended).
  bool Feed(const void* data, size_t len, std::vector<Frame>* out);

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // Bytes held for a frame that is not complete yet.
  size_t pending_bytes() const { return buf_.size(); }

 private:
  size_t max_frame_size_;
  std::string buf_;       // header + text of the frame in progress
  bool failed_ = false;
  std::string error_;
};

}  // namespace vp::agent
