#include "worker/host/token_gate.h"

#include "tests/worker/peer.h"

#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brimvault::worker {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::Peer;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A loopback port with a gate on it; the callers connect from their own io_context, so the
// kernel's backlog holds them until the gate runs.
class TokenGateTest : public ::testing::Test {
 protected:
  TokenGateTest() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  Peer call() { return Peer::connect(callers_, port()); }

  boost::asio::io_context io_;
  boost::asio::io_context callers_;
  tcp::acceptor acceptor_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(TokenGateTest, DropsStrangersAndLetsTheHostIn) {
  const std::string length_of_token = {0, 0, 0, static_cast<char>(kToken.size())};
  struct Case {
    std::string name;
    std::string sends;  // raw bytes, before the caller hangs up (or stays silent)
    bool hangs_up;
    bool clock_runs;  // a minute per look at the clock: the silent caller's time runs out
    std::string note;
  };
  const Case cases[] = {
      {"wrong token", std::string{0, 0, 0, 5} + "wrong", false, false, "it sent a wrong token"},
      {"token of another job", length_of_token + "ffffffffffffffffffffffffffffffff", false, false,
       "it sent a wrong token"},
      {"length over the limit", "\x7f\xff\xff\xff", false, false, "it sent a wrong token"},
      {"hangs up at once", "", true, false, "it hung up without sending the token"},
      {"hangs up inside the token", length_of_token + "0123", true, false,
       "it hung up inside its first message"},
      {"silent, clock frozen", "", false, false, ""},
      {"silent, clock runs", "", false, true, "it sent no token within 10 s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes;
    std::unique_ptr<Peer> host;
    auto host_calls = [&] {
      host = std::make_unique<Peer>(call());
      host->send(kToken);
    };
    GateOptions options;
    options.token = kToken;
    options.poll = 1ms;
    // The clock runs until the host calls.
    options.clock = [&] { return c.clock_runs && !host ? now_ += 1min : now_; };
    options.on_stranger = [&](const std::string& note) {
      notes.push_back(note);
      // The host comes only now: the gate must still be listening.
      if (!host) host_calls();
    };
    Peer stranger = call();
    if (!c.sends.empty()) stranger.send_raw(c.sends);
    if (c.hangs_up) stranger.close();
    // With a silent stranger that is never dropped, the host calls while it still waits.
    if (c.note.empty()) host_calls();

    TokenGate gate(io_, acceptor_, options);
    WaitResult why = WaitResult::timed_out;
    std::optional<tcp::socket> admitted =
        gate.wait(std::chrono::steady_clock::now() + 60s, {}, why);
    ASSERT_EQ(why, WaitResult::done) << c.name;
    ASSERT_TRUE(admitted) << c.name;
    ASSERT_TRUE(host) << c.name;
    EXPECT_EQ(
        notes,
        c.note.empty()
            ? std::vector<std::string>{}
            : std::vector<std::string>{"dropped a connection that was not the host's: " + c.note})
        << c.name;
    // The connection let in is the host's.
    Peer inside(std::move(*admitted));
    inside.send("QuorvaneStartup");
    EXPECT_EQ(host->receive(), "QuorvaneStartup") << c.name;
  }
}

TEST_F(TokenGateTest, EndsOnTheDeadlineOrTheInterrupt) {
  Peer silent = call();
  for (const bool interrupted : {false, true}) {
    GateOptions options;
    options.token = kToken;
    options.poll = 1ms;
    TokenGate gate(io_, acceptor_, options);
    WaitResult why = WaitResult::done;
    // A deadline already passed ends the wait at its first look.
    const auto deadline = std::chrono::steady_clock::now() + (interrupted ? 60s : -1s);
    const auto admitted = gate.wait(
        deadline, [&] { return interrupted; }, why);
    EXPECT_FALSE(admitted);
    EXPECT_EQ(why, interrupted ? WaitResult::interrupted : WaitResult::timed_out);
  }
}

}  // namespace
}  // namespace brimvault::worker
