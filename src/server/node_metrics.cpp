/*
 * Gathers the node's figures into a Snapshot and renders them as a Prometheus page. Collect always
 * fills in uptime, NAT type and the transport retransmission count. It then reads each component
 * that the server handle holds, through the component's any-thread getters. Render writes a fixed
 * sequence of families through MetricsText, each family followed by its samples, so the order of
 * the Family and Sample calls here decides the layout of the page. The Snapshot is the only link
 * between the two steps.
 */
#include "server/node_metrics.h"

#include "base/time/timer.h"
#include "config/config.h"
#include "global/global.h"
#include "knet/knet.h"
#include "punch/punch_helper.h"
#include "server/metrics_text.h"
#include "server/vantor_server.h"
#include "tracker/tracker_server.h"

namespace vantor {

namespace {

// Label values of the session states, indexed by the state's number.
const char* const kTrackerStates[] = {"idle",      "connecting", "connected", "logging_in",
                                      "logged_in", "keepalive",  "logged_out"};
// Each list must follow its own status numbering, since StateSet marks the entry whose index
// equals the current state.
const char* const kPunchStates[] = {"idle", "logging_in", "logged_in", "keepalive", "logged_out"};

// Indexed by core::UploadService::Refusal.
const char* const kRefusalReasons[] = {"bad_request", "not_found", "bad_range", "busy"};
// The build fails if a refusal reason is added without a label here, because Render's loop would
// otherwise read past the end of this array.
static_assert(sizeof(kRefusalReasons) / sizeof(kRefusalReasons[0]) == core::UploadService::Refusal_Count,
              "one label per refusal reason");

// One sample per state, 1 for the current one (a state set): a query or an
// alert names the state instead of a number.
void StateSet(MetricsText& page, const std::string& name, const std::string& help, const char* const* states,
              int count, int current) {
  // The result of Family is not checked. If the family is refused, no family is open, every Sample
  // below returns false, and the family is simply left out of the page.
  page.Family(name, MetricsText::kGauge, help);
  // A current state outside 0..count-1 sets every sample to 0; for example, a tracker state of 7
  // gives seven lines, all 0.
  for (int i = 0; i < count; ++i) page.Sample({{"state", states[i]}}, i == current ? 1 : 0);
}

}  // namespace

NodeMetrics::Snapshot NodeMetrics::Collect(const ::VantorServer* server, uint64_t started_ms) {
  Snapshot s;
  const uint64_t now = base::time::GetUpTimeMS();
  // A start tick later than now gives 0 instead of a wrapped value. For example, started at 1000
  // and now at 62500 gives 61 seconds, since the division truncates.
  s.uptime_seconds = now > started_ms ? (now - started_ms) / 1000 : 0;
  s.nat_type = global::NatType.load();
  s.retransmissions = knet_retransmissions();
  // Without a server handle, the figures that need no component are still reported.
  if (server == nullptr) return s;
  if (server->tracker_server != nullptr) s.tracker_state = server->tracker_server->GetStatusAnyThread();
  if (server->punch_helper != nullptr) s.punch_state = server->punch_helper->GetStatusAnyThread();
  if (server->hotpush_manager != nullptr) {
    s.cache_files = server->hotpush_manager->GetTotalFiles();
    s.cache_bytes = server->hotpush_manager->GetTotalCacheSize();
    s.cache_limit_bytes = server->hotpush_manager->GetMaxCacheSize();
    s.fetches = server->hotpush_manager->GetCounters();
  }
  if (server->upload_service != nullptr) s.serving = server->upload_service->GetCounters();
  return s;
}

std::string NodeMetrics::Render(const Snapshot& s) {
  MetricsText page;
  // The value is the constant 1 and the version sits in a label, so a new version shows up as a
  // new series.
  page.Family("vantor_build_info", MetricsText::kGauge, "Always 1; the version of the running node as a label.");
  page.Sample({{"version", kServerVersion}}, 1);
  page.Family("vantor_uptime_seconds", MetricsText::kGauge, "Seconds since the node started.");
  page.Sample(s.uptime_seconds);
  page.Family("vantor_nat_type", MetricsText::kGauge,
              "NAT type of the node: 0 open, 1 full cone, 2 restricted, 3 port restricted, 4 symmetric, "
              "5 unknown (not detected yet).");
  // Any NAT value outside 0..5 is reported as 5 (unknown); for example, -1 becomes 5.
  page.Sample(static_cast<uint64_t>(s.nat_type >= 0 && s.nat_type <= 5 ? s.nat_type : 5));

  StateSet(page, "vantor_tracker_session_state",
           "State of the tracker session, 1 for the current state; logged_in and keepalive mean registered.",
           kTrackerStates, static_cast<int>(sizeof(kTrackerStates) / sizeof(kTrackerStates[0])), s.tracker_state);
  StateSet(page, "vantor_punch_session_state",
           "State of the punch server session, 1 for the current state; logged_in and keepalive mean registered.",
           kPunchStates, static_cast<int>(sizeof(kPunchStates) / sizeof(kPunchStates[0])), s.punch_state);

  page.Family("vantor_cache_files", MetricsText::kGauge, "Complete files in the cache.");
  page.Sample(s.cache_files);
  page.Family("vantor_cache_bytes", MetricsText::kGauge, "Content bytes of the complete files in the cache.");
  page.Sample(s.cache_bytes);
  page.Family("vantor_cache_limit_bytes", MetricsText::kGauge,
              "Cache size limit in bytes (--storage_total); no fetch starts once the cache holds this much.");
  page.Sample(s.cache_limit_bytes);
  // Counter families must end in _total, because Family refuses a counter name without it and all
  // its samples would then be dropped.
  page.Family("vantor_cache_fetched_files_total", MetricsText::kCounter,
              "Hot files fetched whole, by method (http, or p2p through the download child).");
  // These two samples differ only in the method label's value, so MetricsText accepts both as
  // separate series of one family.
  page.Sample({{"method", "http"}}, s.fetches.fetched_http);
  page.Sample({{"method", "p2p"}}, s.fetches.fetched_p2p);
  page.Family("vantor_cache_fetch_failures_total", MetricsText::kCounter,
              "Fetches of hot files that failed, by method; a failed p2p fetch is retried over http when the "
              "mode allows.");
  page.Sample({{"method", "http"}}, s.fetches.failed_http);
  page.Sample({{"method", "p2p"}}, s.fetches.failed_p2p);
  page.Family("vantor_cache_evictions_total", MetricsText::kCounter,
              "Files deleted from the nearly full cache because nobody had read them for an hour.");
  page.Sample(s.fetches.evictions);

  page.Family("vantor_peers", MetricsText::kGauge, "Peers that greeted the node and have not expired.");
  page.Sample(s.serving.peers);
  page.Family("vantor_data_sessions", MetricsText::kGauge, "Open transport sessions of peers fetching ranges.");
  page.Sample(s.serving.data_sessions);
  page.Family("vantor_served_bytes_total", MetricsText::kCounter,
              "File content bytes handed to peers' transport sessions (response headers excluded).");
  page.Sample(s.serving.served_bytes);
  page.Family("vantor_refused_requests_total", MetricsText::kCounter,
              "Range requests answered with a failure header, by reason.");
  // Index i pairs refused[i] with its label kRefusalReasons[i], giving one sample per reason.
  for (int i = 0; i < core::UploadService::Refusal_Count; ++i) {
    page.Sample({{"reason", kRefusalReasons[i]}}, s.serving.refused[i]);
  }
  page.Family("vantor_transport_retransmissions_total", MetricsText::kCounter,
              "Transport segments sent again after a timeout or as a fast resend.");
  page.Sample(s.retransmissions);
  return page.Text();
}

}  // namespace vantor
