/*
 * Converts an engine snapshot into the flat record sent to the front end. The state becomes its
 * text name, the traffic figures and the recovery flag are copied, and the update time becomes
 * whole Unix milliseconds.
 */
#include "appservice/dto.h"

#include <chrono>

namespace quarlo::appservice {

SnapshotDTO mapSnapshot(const vpn::Snapshot& s) {
  SnapshotDTO d;
  d.State = std::string(vpn::ToString(s.State));
  d.StatusText = s.StatusText;
  d.UploadBps = s.Traffic.UploadBytesPerSec;
  d.DownloadBps = s.Traffic.DownloadBytesPerSec;
  d.TotalUpload = s.Traffic.TotalUploadBytes;
  d.TotalDownload = s.Traffic.TotalDownloadBytes;
  d.Recovering = s.Recovering;
  // Whole milliseconds, rounded down also before 1970.
  d.UpdatedAtUnixMs =
      std::chrono::floor<std::chrono::milliseconds>(s.UpdatedAt.time_since_epoch()).count();
  return d;
}

}  // namespace quarlo::appservice
