// proxy-probe-latency: p50 and p99 of the egress probe's latency over
// sequential probes through one node, or of a direct GET /generate_204 on
// loopback (the anchor) with "direct" in place of the node file.
//   proxy-probe-latency <node.json | direct> <count>
#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "proxy/error.h"
#include "proxy/probe.h"

using namespace mb::proxy;

namespace {

// Each sample pays for a fresh TCP connection: the clock starts before the socket is opened and
// stops once the blank line ending the reply's headers has been read. A failing call throws, which
// main reports.
double directGet(asio::io_context& io) {
  const auto began = std::chrono::steady_clock::now();
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), 80});
  socket.set_option(asio::ip::tcp::no_delay(true));
  // The temporary string lives until this blocking write has returned, so the buffer never
  // dangles.
  asio::write(socket, asio::buffer(std::string("GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
  asio::streambuf reply;
  asio::read_until(socket, reply, "\r\n\r\n");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

// Turns the asynchronous probe into a blocking call by running the loop on this thread. The
// callback writes to a local by reference, so the wait must not end before it has run.
double probe(asio::io_context& io, const ProxyNode& node) {
  std::optional<ProbeOutcome> outcome;
  HTTPProxyProbe::create(io, node, 10, [&](ProbeOutcome o) { outcome = std::move(o); })->start();
  while (!outcome) {
    io.run_one();
  }
  // A context that ran out of work stays stopped, and the next probe's run_one would then return
  // without running a handler.
  io.restart();
  // One failed probe ends the whole run with exit code 1 and no percentiles.
  if (outcome->error) throw std::runtime_error(errorText(outcome->error));
  return outcome->latencyMs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: proxy-probe-latency <node.json | direct> <count>\n";
    return 2;
  }
  try {
    setConnectivityCheckHostForTesting("127.0.0.1");
    const bool direct = std::string(argv[1]) == "direct";
    ProxyNode node;
    if (!direct) {
      std::ifstream file(argv[1]);
      std::stringstream text;
      text << file.rdbuf();
      node = nodeFromJson(mb::parseJson(text.str()));
    }
    asio::io_context io;
    std::vector<double> samples;
    for (int i = 0; i < std::stoi(argv[2]); ++i) samples.push_back(direct ? directGet(io) : probe(io, node));
    std::sort(samples.begin(), samples.end());
    // The rank is truncated, not interpolated: of 100 samples, 0.5 gives 49.5 and picks index 49,
    // and 0.99 gives 98.01 and picks index 98.
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    std::printf("%.3f %.3f\n", at(0.5), at(0.99));
  } catch (const std::exception& e) {
    std::cerr << "proxy-probe-latency: " << e.what() << "\n";
    return 1;
  }
}
