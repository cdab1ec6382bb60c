// Small helpers around cJSON (owning pointers, compact printing) and for
// reading the JSON files the agent is given.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

namespace vp::agent {

struct CjsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

// Parses exactly `len` bytes of JSON text (trailing whitespace allowed,
// trailing garbage is not). Returns null when the text is not valid JSON.
// When `error_offset` is given it receives the byte offset where parsing
// stopped on failure.
JsonPtr ParseJson(const char* text, size_t len, size_t* error_offset = nullptr);
inline JsonPtr ParseJson(const std::string& text) {
  return ParseJson(text.data(), text.size());
}

// Compact single-line rendering of a cJSON value.
std::string PrintCompact(const cJSON* item);

// True when `item` is a number holding an integral value in [lo, hi].
bool IsIntegerInRange(const cJSON* item, double lo, double hi);

// Reads a whole file. On failure `error` is "PATH: reason".
bool ReadWholeFile(const std::string& path, std::string* content, std::string* error);

}  // namespace vp::agent
