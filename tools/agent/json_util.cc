/*
 * cJSON helpers for the agent: whole-text parsing that rejects trailing garbage, compact printing
 * into a std::string, an integer range check on numbers, and reading a file into memory. ParseJson
 * returns an owning JsonPtr, so callers never free cJSON trees themselves.
 */
#include "json_util.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vp::agent {

JsonPtr ParseJson(const char* text, size_t len, size_t* error_offset) {
  const char* end = nullptr;
  // With require_null_terminated false, `end` points just after the first complete value.
  JsonPtr root(cJSON_ParseWithLengthOpts(text, len, &end, false));
  if (!root) {
    if (error_offset != nullptr) {
      *error_offset = (end != nullptr && end >= text) ? static_cast<size_t>(end - text) : 0;
    }
    return nullptr;
  }
  // cJSON stops after the first complete value; anything but whitespace
  // after it means the text as a whole was not one JSON value.
  const char* stop = text + len;
  // E.g. "{} x" parses the object, then fails at offset 3 on 'x'; "{}\n" passes.
  for (const char* p = end; p != nullptr && p < stop; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
      if (error_offset != nullptr) *error_offset = static_cast<size_t>(p - text);
      return nullptr;
    }
  }
  return root;
}

std::string PrintCompact(const cJSON* item) {
  char* printed = cJSON_PrintUnformatted(item);
  // Printing failure is reported as the JSON text null rather than an empty string.
  if (printed == nullptr) return "null";
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

bool IsIntegerInRange(const cJSON* item, double lo, double hi) {
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  // 3.0 passes, 3.5 fails the floor test, and infinity or NaN fail isfinite before any range
  // check.
  return std::isfinite(v) && std::floor(v) == v && v >= lo && v <= hi;
}

bool ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  content->clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content->append(buf, n);
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

}  // namespace vp::agent
