// Small helpers shared by the stage encryption workers: path slots and the test that an output
// would overwrite its own input.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krv::stage {

// A slot of a path vector; slots past the end of a short vector are absent.
inline const char* slot(const std::vector<const char*>& args, size_t i) {
  return i < args.size() ? args[i] : nullptr;
}

// True when both paths exist and name the same file (hard links and symbolic links included):
// the workers create their output with truncation before they read the input again.
inline bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  if (!a || !b || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace krv::stage
