// A fresh folder for one test's files.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// Made empty under the temporary folder and removed with everything in it when it goes.
// Throws std::runtime_error when it cannot be made.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace support
