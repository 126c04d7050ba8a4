// Helpers shared by the JAM unit tests: a temporary directory holding one base, and whole-file reads and patches.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/node_fixture.h"
#include "mb/jam_files.h"

namespace tw {

struct JamDir : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    base_path_ = dir_ + "/area";
  }
  std::string file(const char* ext) const { return base_path_ + ext; }
  static std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_all(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  // Overwrites bytes at offset, leaving the rest of the file as it is.
  static void patch(const std::string& path, std::size_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string le32(std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
                       static_cast<char>(v >> 24)};
  }

  std::string base_path_;
};

}  // namespace tw
