/*
 * Tracks a JSON settings file on disk and rereads it when its stat identity changes or its
 * modification time is under two seconds old. Load reads it once and sets the generation to 1;
 * Refresh compares a new stat with the last seen one, rereads, and keeps the last good text when
 * the new content is not a JSON object. The text is kept as compact JSON, and the generation grows
 * by one each time different text is accepted.
 */
#include "settings_file.h"

#include <sys/stat.h>

#include <ctime>

#include "json_util.h"

namespace vp::agent {

// Device, inode and ctime take part so a file replaced by rename, or rewritten with the same size
// and mtime, still counts as changed.
bool SettingsFile::Identity::operator==(const Identity& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
}

// A missing file yields an identity with exists false and every other field at its default.
SettingsFile::Identity SettingsFile::Stat() const {
  Identity id;
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// A write landing within the same timestamp tick can leave the identity unchanged, so a file
// modified in the last two seconds is reread anyway.
bool SettingsFile::Recent(const Identity& id) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return id.exists && now_ns - id.mtime_ns < 2000000000;
}

// `text` is set only on success, so a failed read leaves the caller's last good text untouched.
bool SettingsFile::Read(std::string* text, std::string* error) const {
  std::string content;
  if (!ReadWholeFile(path_, &content, error)) return false;
  size_t offset = 0;
  JsonPtr json = ParseJson(content.data(), content.size(), &offset);
  if (!json) {
    *error = path_ + ": not valid JSON (at byte " + std::to_string(offset) + ")";
    return false;
  }
  if (!cJSON_IsObject(json.get())) {
    *error = path_ + ": the settings must be a JSON object";
    return false;
  }
  *text = PrintCompact(json.get());
  return true;
}

bool SettingsFile::Load(std::string* error) {
  // The identity is taken before reading: a write that lands during the
  // read changes it again, so the next Refresh reads once more.
  seen_ = Stat();
  broken_ = false;
  if (!Read(&text_, error)) return false;
  generation_ = 1;
  return true;
}

SettingsFile::Check SettingsFile::Refresh(std::string* message) {
  const Identity now = Stat();
  const bool same = now == seen_;
  // Stat unchanged and not recent: nothing is read.
  if (same && !Recent(now)) return broken_ ? Check::kStillBroken : Check::kUnchanged;
  seen_ = now;
  std::string text, error;
  if (!Read(&text, &error)) {
    // A still-broken file whose stat has not changed is not reported again.
    if (same && broken_) return Check::kStillBroken;
    broken_ = true;
    *message = error + "; keeping the last good settings";
    return Check::kKeptLastGood;
  }
  const bool was_broken = broken_;
  broken_ = false;
  // A reread caused only by the recent mtime that finds the same text keeps the generation.
  if (same && !was_broken && text == text_) return Check::kUnchanged;
  text_ = std::move(text);
  ++generation_;
  return Check::kReloaded;
}

}  // namespace vp::agent
