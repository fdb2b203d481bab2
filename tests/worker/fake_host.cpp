// A stand-in for the host program in the worker's launch tests: it reads the startup script,
// connects with the port and token found there, answers EndJob and exits with --exit's code.
#include "peer.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string script;
  int exit_code = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--script") script = argv[i + 1];
    if (flag == "--exit") exit_code = std::atoi(argv[i + 1]);
  }
  std::ostringstream text;
  text << std::ifstream(script).rdbuf();
  std::smatch call;
  const std::string line = text.str();
  if (!std::regex_match(line, call,
                        std::regex("QuorvaneUtil\\.RunBrimvaultDaemon (\\d+) \"([0-9a-f]*)\"\n"))) {
    std::cerr << "fake host: unexpected startup script: " << line;
    return 90;
  }
  boost::asio::io_context io;
  auto peer = brimvault::worker::test::Peer::connect(
      io, static_cast<std::uint16_t>(std::stoi(call[1].str())));
  peer.send(call[2].str());
  if (peer.receive() != "QuorvaneStartup") return 91;
  peer.send("Brimvault Apr 12 2023 12:58:28 R");
  while (const auto command = peer.receive()) {
    if (*command == "EndJob") peer.send("SUCCESS");
  }
  return exit_code;
}
