// Reads the soundtrack's reference figures (tests/data/audio.tsv) and summarises
// rendered samples the same way, so the two can be compared line by line.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace reference {

// Checksum and extremes of a run of samples, as one line of the reference gives them.
struct Summary {
  std::string sha256;  // of the samples as 16-bit little-endian bytes, lower-case hex
  int max = 0;
  int min = 0;
  std::int64_t at_full_scale = 0;  // samples equal to 32767
};

struct Cycle {
  int index;
  std::int64_t first_sample;
  std::int64_t sample_count;
  Summary summary;
};

struct Sample {
  std::int64_t clock;
  int value;
};

struct Window {
  std::int64_t start_clock;
  std::int64_t sample_count;
  Summary summary;
};

struct Figures {
  std::vector<Cycle> cycles;
  std::vector<Sample> samples;
  std::vector<Window> windows;
};

// Reads the reference file; fails the calling test (and returns what it has) on error.
Figures load(const std::string& path);

// Accumulates a Summary over samples handed to it in order.
class Summariser {
 public:
  Summariser();
  void add(const std::int16_t* samples, std::size_t count);
  Summary finish();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
  Summary running_{"", -32768, 32767, 0};
};

}  // namespace reference
