// Reference-file parsing and the matching checksums (SHA-256 from OpenSSL).
#include "reference.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace reference {

// Each line is fields split by white space, and the first field names the kind; blank lines and
// lines that begin with '#' are skipped.
Figures load(const std::string& path) {
  Figures figures;
  std::ifstream in(path);
  // EXPECT rather than ASSERT: an unreadable file fails the test, getline then fails at once, and
  // empty Figures are returned.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "cycle") {
      Cycle c{};
      // The reads follow the file's column order: index, first sample, count, then the checksum,
      // max, min and the count at full scale.
      fields >> c.index >> c.first_sample >> c.sample_count >> c.summary.sha256 >> c.summary.max >>
          c.summary.min >> c.summary.at_full_scale;
      figures.cycles.push_back(c);
    } else if (kind == "sample") {
      Sample s{};
      fields >> s.clock >> s.value;
      figures.samples.push_back(s);
    } else if (kind == "window") {
      Window w{};
      fields >> w.start_clock >> w.sample_count >> w.summary.sha256 >> w.summary.max >>
          w.summary.min >> w.summary.at_full_scale;
      figures.windows.push_back(w);
    } else {
      ADD_FAILURE() << "unknown line in " << path << ": " << line;
      // The continue skips the malformed-line check, because no fields were read for an unknown
      // kind.
      continue;
    }
    // fail() catches a line that is too short or a field that is not a number; fields after the
    // last one read are not checked.
    EXPECT_FALSE(fields.fail()) << "malformed line in " << path << ": " << line;
  }
  return figures;
}

Summariser::Summariser() : digest_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
}

void Summariser::add(const std::int16_t* samples, std::size_t count) {
  // The samples are hashed as little-endian bytes whatever the host's byte order, so the digest
  // matches the reference's bytes.
  std::vector<unsigned char> bytes(2 * count);
  for (std::size_t n = 0; n < count; ++n) {
    const auto bits = static_cast<std::uint16_t>(samples[n]);
    bytes[2 * n] = static_cast<unsigned char>(bits & 0xff);
    bytes[2 * n + 1] = static_cast<unsigned char>(bits >> 8);
    // running_ starts with max at -32768 and min at 32767, so the first sample sets both; with no
    // samples they keep those values.
    running_.max = std::max<int>(running_.max, samples[n]);
    running_.min = std::min<int>(running_.min, samples[n]);
    running_.at_full_scale += samples[n] == 32767;
  }
  EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size());
}

Summary Summariser::finish() {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is final after this call, so finish belongs at the end, once, after the last add.
  EVP_DigestFinal_ex(digest_.get(), hash, &length);
  static constexpr char hex[] = "0123456789abcdef";
  Summary s = running_;
  // Each byte gives two lower-case hex digits, high nibble first: 0x3c becomes "3c", and SHA-256's
  // 32 bytes give 64 characters.
  for (unsigned int n = 0; n < length; ++n) {
    s.sha256 += hex[hash[n] >> 4];
    s.sha256 += hex[hash[n] & 15];
  }
  return s;
}

}  // namespace reference
