// The two answers image's workers and commands take from the one input check. A regular file
// that cannot be read passes both and fails where it is read, with that step's code.
#pragma once

#include "fileio/input_file.h"

namespace image_input {

// No path, nothing at the path, or no regular file there (a directory, FIFO or device would
// block the run or be read without end).
inline bool refused(const char* path) {
  const krv::InputStatus s = krv::check_input(path);
  return s == krv::InputStatus::kNoPath || s == krv::InputStatus::kMissing || s == krv::InputStatus::kSpecial;
}

// Something is at the path, a regular file or not.
inline bool present(const char* path) {
  const krv::InputStatus s = krv::check_input(path);
  return s != krv::InputStatus::kNoPath && s != krv::InputStatus::kMissing;
}

}  // namespace image_input
