// Compressing test data with zlib and libbz2, and sample executables to replace.
#pragma once

#define ZLIB_CONST
#include <bzlib.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mivra::testing {

// `data` as one gzip member.
inline std::string Gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<const Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// `data` as one bzip2 stream.
inline std::string Bzip2(std::string_view data) {
  auto size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
  out.resize(size);
  return out;
}

// A shell script that prints `word`, padded with `padding_lines` lines of pseudo-random comment.
inline std::string Script(const std::string& word, int padding_lines = 4000) {
  std::string text = "#!/bin/sh\necho " + word + "\nexit 0\n";
  std::mt19937 random(static_cast<unsigned int>(word.size()));
  std::uniform_int_distribution<int> letter('a', 'z');
  for (int line = 0; line < padding_lines; ++line) {
    text += "# ";
    for (int i = 0; i < 60; ++i) text += static_cast<char>(letter(random));
    text += '\n';
  }
  return text;
}

// A copy of the version stub, an x86-64 executable that prints a version line for -version, with
// `marker` appended so that copies differ.
inline std::string VersionStub(std::string_view marker) {
  std::ifstream file(VERSION_STUB_PATH, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  if (content.str().empty()) throw std::runtime_error("cannot read the version stub " VERSION_STUB_PATH);
  return content.str() + std::string(marker);
}

}  // namespace mivra::testing
