#include "worker/host/startup.h"

#include "worker/host/private_files.h"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace brimvault::worker {

namespace {

std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string make_token() {
  std::array<unsigned char, 16> bytes{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
    throw std::runtime_error("cannot read the secure random source /dev/urandom");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0x0f]);
  }
  return token;
}

bool tokens_equal(std::string_view received, std::string_view expected) {
  // Walk the whole expected token whatever arrived, so the time tells nothing but its length.
  unsigned char difference = received.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char got = i < received.size() ? received[i] : '\0';
    difference |= static_cast<unsigned char>(got ^ expected[i]);
  }
  return difference == 0;
}

std::string startup_script(std::uint16_t port, std::string_view token) {
  std::string quoted;
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("the token must not contain control characters");
    }
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "QuorvaneUtil.RunBrimvaultDaemon " + std::to_string(port) + " \"" + quoted + "\"\n";
}

PrivateDir::PrivateDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "brimvault-worker-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw system_failure("cannot create a private folder in " + base.string());
  }
  path_ = pattern;
}

PrivateDir::~PrivateDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path PrivateDir::write_private_file(const std::string& name,
                                                     std::string_view text) const {
  const std::filesystem::path file = path_ / name;
  write_new_private_file(file, text);
  return file;
}

}  // namespace brimvault::worker
