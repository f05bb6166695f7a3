#include "server/vantor_server.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/singleton.h"
#include "base/time/timer.h"
#include "config/config.h"
#include "core/upload_service.h"
#include "dns/dns_thread.h"
#include "hotpush/hotpush_manager.h"
#include "http/curl_library.h"
#include "global/global.h"
#include "log/logger.h"
#include "network/tcp_layer.h"
#include "network/udp_service.h"
#include "punch/punch_helper.h"
#include "server/metrics_writer.h"
#include "server/node_metrics.h"
#include "tracker/tracker_server.h"
#include "stun/stun_client.h"
#include "utility/path_utils.h"
#include "utility/sys_utils.h"

using vantor::log::Logger;
namespace global = vantor::global;

void vantor::EnsureIdentity() {
  global::Load();
  if (global::UserGuid.empty()) {
    char guid[1024];
    vantor::utility::CreateGUID(guid, sizeof(guid));
    global::UserGuid.Set(guid);
    // Keep a new identity at once: a node that restarts before its first
    // tracker login must not come back as a different node.
    global::Save();
  }
}

extern "C" {

VANTOR_SERVER* vantor_server_init(void) {
  Logger::Init("vantor-server");
  if (Logger::GetLogFileName().empty()) {
    // Without a log file the daemon would run silent; say so once.
    fprintf(stderr,
            "vantor-server: warning: cannot open a log file in \"%s\" (%s); nothing will be logged. "
            "Create that directory or set one with --log=LOG_PATH\n",
            Logger::GetLogPath().c_str(), strerror(errno));
  }
  VANTOR_FUNCTION_CHECKER();
  // The node's uptime counts from here.
  const uint64_t started_ms = base::time::GetUpTimeMS();
  // libcurl is loaded and initialised by the first HTTP fetch
  // (http::CurlLibrary), not here: an idle node never needs it.

  global::UdpLocalIP.Set(Logger::IP2Str(vantor::utility::GetLocalIP(global::NicName.Get())));

  vantor::EnsureIdentity();
  VLOG_INFO("platform: %d, local ip: %s:%u", global::Platform.load(), global::UdpLocalIP.Get().c_str(),
            static_cast<unsigned>(global::UdpLocalPort.load()));
  const std::string test_settings = vantor::config::TestSettingsInEffect();
  if (!test_settings.empty()) VLOG_WARN("test settings in effect, not for production: %s", test_settings.c_str());

  VANTOR_SERVER* server = new (std::nothrow) VANTOR_SERVER();
  if (server == nullptr) return nullptr;
  snprintf(server->version, sizeof(server->version), "%s", vantor::kServerVersion);

  server->tcp_layer = vantor::network::TcpLayer::GetInstance();
  server->udp_service = vantor::network::UdpService::GetInstance();
  server->dns_thread = vantor::dns::DnsThread::GetInstance();
  server->hotpush_manager = base::Singleton<vantor::hotpush::HotpushManager>::GetInstance();
  server->hotpush_manager->SetCachePath(global::HotpushCachePath.Get());
  server->hotpush_manager->SetMaxCacheSize(global::HotpushMaxCacheSize.load());
  server->tracker_server = vantor::tracker::TrackerServer::GetInstance();
  server->punch_helper = vantor::punch::PunchHelper::GetInstance();
  server->stun_client = vantor::stun::StunClient::GetInstance();
  server->upload_service = vantor::core::UploadService::GetInstance();
  server->metrics_writer = new (std::nothrow) vantor::MetricsWriter(
      vantor::MetricsWriter::PathFromEnvironment(),
      [server, started_ms]() { return vantor::NodeMetrics::Render(vantor::NodeMetrics::Collect(server, started_ms)); });
  if (server->metrics_writer == nullptr) VLOG_ERROR("create metrics writer failed !!!");
  return server;
}

int vantor_server_run(VANTOR_SERVER* server) {
  VANTOR_FUNCTION_CHECKER();
  if (server == nullptr) return 0;
  // Start order: TCP layer, UDP service, resolver, hotpush manager, STUN
  // client (only while the NAT type is unknown), upload service, then the
  // tracker and punch sessions attached to the upload service's thread.
  if (server->tcp_layer != nullptr) server->tcp_layer->Run();
  if (server->udp_service != nullptr) server->udp_service->Run();
  if (server->dns_thread != nullptr) server->dns_thread->Run();
  if (server->hotpush_manager != nullptr) {
    server->hotpush_manager->SetCachePath(global::HotpushCachePath.Get());
    server->hotpush_manager->SetMaxCacheSize(global::HotpushMaxCacheSize.load());
    server->hotpush_manager->Run();
  }
  // A NAT type given on the command line suppresses detection.
  if (server->stun_client != nullptr && global::NatType.load() == 5) server->stun_client->Run();
  if (server->upload_service != nullptr) server->upload_service->Run();
  // The sessions without a thread of their own run on the upload service's.
  if (server->tracker_server != nullptr) {
    server->tracker_server->AttachScheduler(server->upload_service);
    server->tracker_server->Start();
  }
  if (server->punch_helper != nullptr) {
    // Each login attempt's server address goes into the tracker keepalives.
    vantor::tracker::TrackerServer* tracker = server->tracker_server;
    if (tracker != nullptr) {
      server->punch_helper->SetServerObserver(
          [tracker](const std::string& ip, uint16_t port) { tracker->SetPunchServer(ip, port); });
      // Relayed punch requests are greeted only while the tracker login holds;
      // both sessions run on the upload service's thread.
      server->punch_helper->SetTrackerLoginQuery([tracker] { return tracker->IsLogined(); });
    }
    server->punch_helper->AttachScheduler(server->upload_service);
    server->punch_helper->Start();
  }
  // Last, so that its first page already shows every component running.
  if (server->metrics_writer != nullptr && !server->metrics_writer->Start()) {
    VLOG_ERROR("start metrics writer failed !!!");
  }
  return 0;
}

int vantor_server_stop(VANTOR_SERVER* server) {
  VANTOR_FUNCTION_CHECKER();
  if (server == nullptr) return 0;
  // First, while every component still runs: its last page is what the
  // collector keeps reading once the node is gone.
  if (server->metrics_writer != nullptr) server->metrics_writer->Stop();
  VLOG_INFO("metrics writer join ok");
  if (server->tcp_layer != nullptr) server->tcp_layer->Join();
  VLOG_INFO("tcp layer join ok");
  if (server->udp_service != nullptr) server->udp_service->Join();
  VLOG_INFO("udp service join ok");
  if (server->dns_thread != nullptr) server->dns_thread->Join();
  VLOG_INFO("dns thread join ok");
  if (server->hotpush_manager != nullptr) server->hotpush_manager->Join(INFINITE);
  VLOG_INFO("hotpush manager join ok");
  if (server->stun_client != nullptr) server->stun_client->Join();
  VLOG_INFO("stun client join ok");
  if (server->upload_service != nullptr) server->upload_service->Join(INFINITE);
  VLOG_INFO("upload service join ok");
  return 0;
}

int vantor_server_free(VANTOR_SERVER* server) {
  {
    VANTOR_FUNCTION_CHECKER();
    if (server != nullptr) delete server->metrics_writer;
    delete server;
  }
  vantor::http::CurlLibrary::Release();
  Logger::Free();
  return 0;
}

const char* vantor_server_version(VANTOR_SERVER* server) { return server != nullptr ? server->version : "unknown"; }

int vantor_server_load_conf(VANTOR_SERVER*, const char*) { return 0; }

int vantor_server_set_opt(VANTOR_SERVER*, VANTOR_OPT opt, const char* value) {
  if (value == nullptr) value = "";
  switch (opt) {
    case VANTOR_OPT_CONF:
      vantor_server_load_conf(nullptr, value);
      break;
    case VANTOR_OPT_LOG_LEVEL:
      Logger::SetLogLevel(atoi(value));
      break;
    case VANTOR_OPT_LOG_PATH:
      vantor::utility::CreateDirectory(value);
      Logger::SetLogPath(value);
      break;
    case VANTOR_OPT_PLATFORM:
      global::Platform = atoi(value);
      break;
    case VANTOR_OPT_GUID:
      global::UserGuid.Set(value);
      break;
    case VANTOR_OPT_NIC:
      global::NicName.Set(value);
      break;
    case VANTOR_OPT_NATTYPE: {
      int nat = atoi(value);
      if (nat >= 0 && nat <= 5) global::NatType = nat;
      break;
    }
    case VANTOR_OPT_HOTPUSH_CACHE_PATH:
      vantor::utility::CreateDirectory(value);
      global::HotpushCachePath.Set(value);
      break;
    case VANTOR_OPT_HOTPUSH_MAX_CACHE_SIZE_MB:
      global::HotpushMaxCacheSize = static_cast<size_t>(atoll(value)) * 1048576ULL;
      break;
    case VANTOR_OPT_HOTPUSH_FREE_CACHE_SIZE_MB:
      break;
    case VANTOR_OPT_HOTPUSH_MODE:
      global::HotpushMode = atoi(value);
      break;
    case VANTOR_OPT_MAX_UPSPEED_MB:
      global::MaxUploadSpeed = static_cast<int32_t>(static_cast<uint32_t>(atoi(value)) * 1048576U);
      break;
    case VANTOR_OPT_UPNP_PORT:
      global::UdpLocalPort = static_cast<u_short>(atoi(value));
      break;
  }
  return 0;
}

int vantor_server_get_debug_info(VANTOR_SERVER*, char*, int) {
  VANTOR_FUNCTION_CHECKER();
  return 0;
}

}  // extern "C"
