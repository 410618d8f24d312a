// Records the service hands to the front end. Their JSON keys are read by the
// front end and never change.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vpn/connection.h"

namespace quarlo::appservice {

struct SnapshotDTO {
  std::string State;
  std::string StatusText;
  double UploadBps = 0;
  double DownloadBps = 0;
  int64_t TotalUpload = 0;
  int64_t TotalDownload = 0;
  int64_t UpdatedAtUnixMs = 0;
  // A lost tunnel is being brought back by itself.
  bool Recovering = false;

  bool operator==(const SnapshotDTO&) const = default;
};

struct ActivationDTO {
  bool Active = false;
  std::string DeviceID;
  std::string BaseURL;
  std::string Token;

  bool operator==(const ActivationDTO&) const = default;
};

// "auto": the best server at each connect; "manual": the server ServerID.
struct ServerSelectionDTO {
  std::string Mode;
  std::string ServerID;

  bool operator==(const ServerSelectionDTO&) const = default;
};

// The network guard of the current connection: whether it holds (all traffic
// outside the tunnel is blocked while the tunnel is down), and, when it could
// not be raised, the sentence that says so and why.
struct NetworkGuardDTO {
  bool Holding = false;
  std::string Problem;

  bool operator==(const NetworkGuardDTO&) const = default;
};

// The one conversion from a snapshot to its record.
SnapshotDTO mapSnapshot(const vpn::Snapshot& s);

template <class BasicJson>
void to_json(BasicJson& j, const SnapshotDTO& s) {
  j = BasicJson::object();
  j["state"] = s.State;
  j["statusText"] = s.StatusText;
  j["uploadBps"] = s.UploadBps;
  j["downloadBps"] = s.DownloadBps;
  j["totalUpload"] = s.TotalUpload;
  j["totalDownload"] = s.TotalDownload;
  j["updatedAtUnixMs"] = s.UpdatedAtUnixMs;
  j["recovering"] = s.Recovering;
}

template <class BasicJson>
void to_json(BasicJson& j, const ActivationDTO& a) {
  j = BasicJson::object();
  j["active"] = a.Active;
  j["deviceId"] = a.DeviceID;
  j["baseUrl"] = a.BaseURL;
  j["token"] = a.Token;
}

template <class BasicJson>
void to_json(BasicJson& j, const NetworkGuardDTO& g) {
  j = BasicJson::object();
  j["holding"] = g.Holding;
  j["problem"] = g.Problem;
}

template <class BasicJson>
void to_json(BasicJson& j, const ServerSelectionDTO& s) {
  j = BasicJson::object();
  j["mode"] = s.Mode;
  j["serverId"] = s.ServerID;
}

}  // namespace quarlo::appservice
