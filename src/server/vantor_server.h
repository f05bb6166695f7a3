// The server lifecycle API (C linkage): init creates the components, run
// starts them in a fixed order, stop joins them in a fixed order, free
// releases the handle. Called by main on the main thread, once each, in that
// order. set_opt applies one command-line option to the settings; it runs
// before any component thread exists.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
namespace vantor {
namespace network {
class TcpLayer;
class UdpService;
}  // namespace network
namespace dns {
class DnsThread;
}
namespace tracker {
class TrackerServer;
}
namespace punch {
class PunchHelper;
}
namespace hotpush {
class HotpushManager;
}
namespace stun {
class StunClient;
}
namespace core {
class UploadService;
}
class MetricsWriter;
}  // namespace vantor
extern "C" {
#endif

// Also declared, identically, by the client SDK's public header.
#ifndef VANTOR_OPT_DEFINED
#define VANTOR_OPT_DEFINED
typedef enum {
  VANTOR_OPT_CONF = 0,
  VANTOR_OPT_LOG_LEVEL = 1,
  VANTOR_OPT_LOG_PATH = 2,
  VANTOR_OPT_PLATFORM = 3,
  VANTOR_OPT_GUID = 4,
  VANTOR_OPT_NIC = 5,
  VANTOR_OPT_NATTYPE = 6,
  VANTOR_OPT_HOTPUSH_CACHE_PATH = 7,
  VANTOR_OPT_HOTPUSH_MAX_CACHE_SIZE_MB = 8,
  VANTOR_OPT_HOTPUSH_FREE_CACHE_SIZE_MB = 9,
  VANTOR_OPT_HOTPUSH_MODE = 10,
  VANTOR_OPT_MAX_UPSPEED_MB = 11,
  VANTOR_OPT_UPNP_PORT = 12,
} VANTOR_OPT;
#endif

#ifdef __cplusplus
typedef struct VantorServer {
  char version[20];
  vantor::network::TcpLayer* tcp_layer;
  vantor::network::UdpService* udp_service;
  vantor::dns::DnsThread* dns_thread;
  vantor::tracker::TrackerServer* tracker_server;
  vantor::punch::PunchHelper* punch_helper;
  vantor::hotpush::HotpushManager* hotpush_manager;
  vantor::stun::StunClient* stun_client;
  vantor::core::UploadService* upload_service;
  // Owned by the handle: started by run after the components, stopped first
  // by stop (leaving the last page on disk), freed by free.
  vantor::MetricsWriter* metrics_writer;
} VANTOR_SERVER;
#else
typedef struct VantorServer VANTOR_SERVER;
#endif

VANTOR_SERVER* vantor_server_init(void);
int vantor_server_run(VANTOR_SERVER* server);
int vantor_server_stop(VANTOR_SERVER* server);
int vantor_server_free(VANTOR_SERVER* server);
const char* vantor_server_version(VANTOR_SERVER* server);
int vantor_server_load_conf(VANTOR_SERVER* server, const char* conf);
int vantor_server_set_opt(VANTOR_SERVER* server, VANTOR_OPT opt, const char* value);
int vantor_server_get_debug_info(VANTOR_SERVER* server, char* buffer, int bufsize);

#ifdef __cplusplus
}

namespace vantor {
// Loads the state file and, when the node has no identity yet, makes one and
// saves it at once. The server runs it at init; in P2P mode main runs it
// before the fork too, so that the download child starts with the same
// identity instead of racing the server to make its own.
void EnsureIdentity();
}  // namespace vantor
#endif
