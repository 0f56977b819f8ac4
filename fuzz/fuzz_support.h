// Shared set-up of the fuzz targets: a scratch directory per process (emptied before every
// input), standard output silenced, the eFuse wrapping key taken from the test fixtures, and a
// key package made once by the tool's own keysig3 and keybnd3 from the fixture keys.
//
// Each target defines LLVMFuzzerTestOneInput. Built with clang and -fsanitize=fuzzer it is a
// libFuzzer binary; built with replay_main.cpp it replays corpus and regression files in the
// normal test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fuzz {

// The scratch area: `work()` is emptied by `reset()`, `keep()` holds what lives for the process.
struct Scratch {
  std::string root;
  std::string work() const { return root + "/work"; }
  std::string keep() const { return root + "/keep"; }
};

// Sets everything up on the first call; every call empties the work directory.
const Scratch& reset();

// Writes the bytes to work()/name and returns the path.
std::string put(const std::string& name, const uint8_t* data, size_t size);
std::string put(const std::string& name, const std::vector<uint8_t>& bytes);

// Runs the tool's command dispatcher on the words given (the program name is added).
int run(std::initializer_list<std::string> words);

// A committed fixture file.
std::string fixture(const char* name);

// Key package (6976 bytes) and keymax package (2264 bytes) of the fixture keys, made once.
const std::string& key_package();
const std::string& keymax_package();
// The wrapped eFuse file of that key package (efsgen3), made once.
const std::string& efuse_file();

// Fixed-size view of fuzz input: the bytes, cut or zero-filled to `size`.
std::vector<uint8_t> sized(const uint8_t* data, size_t len, size_t size);

// Aborts (a finding) when a target's own invariant fails.
void require(bool ok, const char* what);

}  // namespace fuzz
