/*
 * A fresh, uniquely named temporary folder, deleted with all its contents when the object goes;
 * removal errors are ignored.
 */
#include "support/scratch.hpp"

#include <cstdlib>
#include <stdexcept>

namespace support {

ScratchDir::ScratchDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "swarmsong-test-XXXXXX").string();
  // mkdtemp rewrites the X characters in place.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace support
