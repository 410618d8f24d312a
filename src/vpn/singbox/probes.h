// Short checks around an engine start and stop: waiting for the control
// port and the control API, probing that traffic and name resolution work
// once the tunnel is up, ending an engine that failed to come up, and
// checking after a disconnect that the machine is online again. None of them
// changes the manager's state; they report through their error.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "platform/process.h"
#include "vpn/singbox/failure.h"

namespace quarlo::vpn::singbox {

// The engine's exit result, put in once by its exit waiter. Looking at it
// never takes it away, so the supervisor gets it even when a readiness check
// saw it first.
class ProcessExitSlot {
 public:
  // The first result stays; later ones are ignored.
  void Put(ProcessExitResult r);
  std::optional<ProcessExitResult> Peek() const;
  // Waits for the result; nothing when `tok` ends first.
  std::optional<ProcessExitResult> Wait(const Token& tok) const;
  // Fired once the result is in.
  const Signal& Delivered() const { return delivered_; }

 private:
  mutable std::mutex mu;
  std::optional<ProcessExitResult> result_;
  Signal delivered_;
};

// Pauses and limits of the start-up checks.
struct ReadinessTimings {
  Duration PortDialTimeout = 200ms;     // each connection try to the control port
  Duration PortPollInterval = 150ms;    // pause between those tries
  Duration ClashPollInterval = 180ms;   // pause between control API reads
  Duration ClashRequestTimeout = 1200ms;
  Duration TerminateWait = 1500ms;      // for the exit result after a kill
};

// Where the network probes go. The defaults are public resolvers; tests point
// every target at loopback listeners of their own.
struct NetworkProbeTargets {
  std::vector<std::string> RawProbe = {"1.1.1.1:443", "8.8.8.8:443"};
  Duration RawProbeTimeout = 1200ms;
  std::vector<std::string> DNSServers = {"1.1.1.1:53", "8.8.8.8:53"};
  // The example domain reserved by RFC 2606.
  std::string DNSProbeDomain = "example.com";
  Duration DNSConnectTimeout = 3s;
  Duration DNSLookupTimeout = 1200ms;
  std::vector<std::string> AfterDisconnect = {"1.1.1.1:443", "8.8.8.8:53"};
  Duration AfterDisconnectTimeout = 1500ms;
};

// Until 127.0.0.1:<port> accepts a TCP connection. Fails with
// "port %d did not become available within %s", "sing-box process exited
// prematurely: %w" (or "... with code 0"), or the token's error.
Error waitForPortOrExit(const Token& tok, const ProcessExitSlot& exit, int port, Duration limit,
                        const ReadinessTimings& timings = {});

// Until the control API answers a read of the totals (which, unlike
// "/traffic", the engine answers at once). Fails with "invalid api port",
// "port %d did not serve clash api within %s", "sing-box process exited
// while waiting for clash api[: %w]", or the token's error. The exit result
// stays in the slot.
Error waitForClashAPIReady(const Token& tok, const ProcessExitSlot& exit, int port, Duration limit,
                           const ReadinessTimings& timings = {});

// A TCP connection to the first reachable raw probe target, then a DNS
// lookup through our own resolver.
Error probeTunnelConnectivity(const Token& tok, const NetworkProbeTargets& targets = {});

// Looks the probe domain up at each DNS server, over "udp" then "tcp",
// until one answers with an address.
Error probeDNSViaTunnel(const Token& tok, const NetworkProbeTargets& targets = {});

// Kills the process (if there is one) and waits a little for its exit result.
void terminateProcess(platform::Process* process, const ProcessExitSlot& exit,
                      Duration wait = 1500ms);

// True when one of the after-disconnect targets accepts a TCP connection.
bool postDisconnectNetworkCheck(const NetworkProbeTargets& targets = {});

// The DNS wire format the probe speaks: one question for an A record with
// recursion desired, and the check that an answer carries an address.
std::string BuildDNSQuery(uint16_t id, std::string_view domain);
Error CheckDNSAnswer(std::string_view msg, uint16_t id);

}  // namespace quarlo::vpn::singbox
