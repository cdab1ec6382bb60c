/*
 * Encodes and decodes the module's framing: a fixed header, JSON text and one terminator byte.
 * EncodeFrame builds wire bytes; FrameParser::Feed accepts bytes in any chunking, keeps the
 * unfinished frame in buf_ and emits each completed Frame. Once a frame passes the size limit the
 * parser is failed, and every later Feed returns false without reading.
 */
#include "frame.h"

#include <cstring>

namespace vp::agent {

const char* MessageTypeName(uint32_t type) {
  switch (type) {
    case kMsgHalt: return "halt report";
    case kMsgFile: return "file report";
    case kMsgStatistics: return "statistics report";
    case kMsgCommand: return "command report";
    case kMsgSignal: return "verdict request";
    case kMsgDirect: return "direct message";
    case kMsgError: return "error report";
    default: return "unknown";
  }
}

// The header starts zeroed, so reserved bytes past those given stay zero; the text is not checked
// for terminator bytes.
std::string EncodeFrame(uint32_t type, uint32_t wait, const std::string& text,
                        uint8_t terminator, const std::string& reserved) {
  std::string out(kFrameHeaderSize, '\0');
  std::memcpy(&out[0], &type, 4);
  std::memcpy(&out[4], &wait, 4);
  std::memcpy(&out[8], reserved.data(), reserved.size() < 16 ? reserved.size() : 16);
  out += text;
  out.push_back(static_cast<char>(terminator));
  return out;
}

// The limit is raised to at least 25 bytes, so a header, empty text and terminator always fit.
FrameParser::FrameParser(size_t max_frame_size)
    : max_frame_size_(max_frame_size < kFrameHeaderSize + 1 ? kFrameHeaderSize + 1
                                                            : max_frame_size) {}

bool FrameParser::Feed(const void* data, size_t len, std::vector<Frame>* out) {
  if (failed_) return false;
  const char* p = static_cast<const char*>(data);
  const char* end = p + len;
  while (p < end) {
    // Header bytes are taken verbatim: they may legitimately contain 0x07/0x00.
    if (buf_.size() < kFrameHeaderSize) {
      size_t take = kFrameHeaderSize - buf_.size();
      if (take > static_cast<size_t>(end - p)) take = end - p;
      buf_.append(p, take);
      p += take;
      continue;
    }
    // Look for the first terminator in the new bytes only: earlier bytes of
    // this frame's text were already searched when they arrived.
    const size_t avail = end - p;
    const char* term = nullptr;
    for (const char* q = p; q < end; ++q) {
      if (*q == static_cast<char>(kBell) || *q == '\0') {
        term = q;
        break;
      }
    }
    const size_t text_bytes = term != nullptr ? static_cast<size_t>(term - p) : avail;
    // Frame size counts the terminator too.
    const size_t frame_size = buf_.size() + text_bytes + (term != nullptr ? 1 : 0);
    // Without a terminator yet, reaching the limit exactly already fails, since the terminator
    // still to come would exceed it; e.g. limit 25, header plus one text byte is 25.
    if (frame_size > max_frame_size_ ||
        (term == nullptr && frame_size == max_frame_size_)) {
      failed_ = true;
      error_ = "frame larger than " + std::to_string(max_frame_size_) + " bytes";
      buf_.clear();
      buf_.shrink_to_fit();
      return false;
    }
    buf_.append(p, text_bytes);
    if (term == nullptr) break;

    Frame f;
    // Copied in host byte order, matching EncodeFrame.
    std::memcpy(&f.type, buf_.data(), 4);
    std::memcpy(&f.wait, buf_.data() + 4, 4);
    f.reserved_zero = true;
    for (size_t i = 8; i < kFrameHeaderSize; ++i) {
      if (buf_[i] != 0) f.reserved_zero = false;
    }
    f.terminator = static_cast<uint8_t>(*term);
    f.text.assign(buf_, kFrameHeaderSize, std::string::npos);
    out->push_back(std::move(f));
    buf_.clear();
    // A buffer grown past 1 MiB by a large frame is released; smaller capacity is kept for reuse.
    if (buf_.capacity() > (1u << 20)) buf_.shrink_to_fit();
    // Parsing goes on after the terminator, so one chunk can complete several frames.
    p = term + 1;
  }
  return true;
}

}  // namespace vp::agent
