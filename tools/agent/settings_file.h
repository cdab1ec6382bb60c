// A settings file: one JSON object, the reply to every statistics report
// that waits. The file is read again whenever it changed (device, inode,
// size, modification or change time), checked each time a reply is due; a
// version that cannot be read or is not a JSON object is reported once and
// the last good settings stay in use.
//
// File times tick coarsely (a few milliseconds), so two writes of the same
// size in one tick look alike. While the file's modification time is less
// than two seconds old it is therefore read again on every check and its
// content compared.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vp::agent {

class SettingsFile {
 public:
  enum class Check {
    kUnchanged,     // same file as last time
    kReloaded,      // changed and read: text() is the new object
    kKeptLastGood,  // changed but unusable: `message` says why
    kStillBroken,   // unchanged since it was found unusable
  };

  explicit SettingsFile(std::string path) : path_(std::move(path)) {}

  // The first read. Fails (with a message naming the file) when the file
  // cannot be read or does not hold a JSON object.
  bool Load(std::string* error);

  // Looks at the file again and reads it when it changed.
  Check Refresh(std::string* message);

  const std::string& path() const { return path_; }
  // Compact JSON of the last good object.
  const std::string& text() const { return text_; }
  // How many times a good version was read (1 after Load).
  uint64_t generation() const { return generation_; }

 private:
  struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Identity& o) const;
  };

  Identity Stat() const;
  // Reads and parses the file into compact JSON text.
  bool Read(std::string* text, std::string* error) const;
  // The identity was taken so soon after a write that another write in
  // the same clock tick would not change it.
  static bool Recent(const Identity& id);

  std::string path_;
  std::string text_;
  Identity seen_;
  bool broken_ = false;
  uint64_t generation_ = 0;
};

}  // namespace vp::agent
