// NodeMetrics: what the node reports to monitoring, and how. Collect copies
// the figures of the running components (each read through its any-thread
// accessor: atomics, never a lock the serving path holds, never a wait for
// a task thread); Render turns a copy into the Prometheus text page that
// MetricsWriter keeps on disk. Names, types and meanings are listed in
// docs/metrics.md.
//
// Called on the metrics writer's thread; tests fill a Snapshot by hand.
#pragma once

#include <cstdint>
#include <string>

#include "core/upload_service.h"
#include "hotpush/hotpush_manager.h"

struct VantorServer;  // server/vantor_server.h

namespace vantor {

class NodeMetrics {
 public:
  struct Snapshot {
    uint64_t uptime_seconds = 0;
    int32_t nat_type = 5;        // 0 open .. 4 symmetric, 5 unknown
    int tracker_state = 0;       // tracker::Tracker::TrackerStatus
    int punch_state = 0;         // punch::PunchHelper::PunchStatus
    uint64_t cache_files = 0;
    uint64_t cache_bytes = 0;
    uint64_t cache_limit_bytes = 0;
    hotpush::HotpushCounters fetches;
    core::UploadService::Counters serving;
    uint64_t retransmissions = 0;
  };

  // Reads every component the server handle names; a null component leaves
  // its figures at zero. started_ms is the monotonic tick the node started at.
  // Any thread.
  static Snapshot Collect(const ::VantorServer* server, uint64_t started_ms);
  static std::string Render(const Snapshot& s);
};

}  // namespace vantor
