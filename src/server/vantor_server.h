// The server lifecycle API (C linkage): init creates the components, run
// starts them in a fixed order, stop joins them in a fixed order, free
// releases the handle. Called by main on the main thread, once each, in that
// order. set_opt applies one command-line option to the settings; it runs
// before any component thread exists.
#pragma once

#include <stddef.h>
#include "client/vantor_sdk.h"  // VANTOR_OPT, the option codes the SDK shares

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
