// The client SDK's functions: start and stop of the downloading side's
// components and the task calls, which go to the TaskScheduler's thread.
// The component pointers are null before vantor_init and after
// vantor_release; the task functions then do nothing.
#include "client/vantor_sdk.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "client/task_scheduler.h"
#include "common/common.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "log/logger.h"
#include "network/tcp_layer.h"
#include "network/udp_service.h"
#include "punch/punch_helper.h"
#include "stun/stun_client.h"
#include "tracker/tracker_client.h"
#include "utility/path_utils.h"
#include "utility/sys_utils.h"

using vantor::log::Logger;
namespace global = vantor::global;

namespace {

const char* const kSdkVersion = VANTOR_SDK_VERSION;

std::atomic<vantor::network::TcpLayer*> tcp_layer{nullptr};
std::atomic<vantor::network::UdpService*> udp_service{nullptr};
std::atomic<vantor::dns::DnsThread*> dns_thread{nullptr};
std::atomic<vantor::stun::StunClient*> stun_client{nullptr};
std::atomic<vantor::client::TaskScheduler*> task_scheduler{nullptr};
std::atomic<vantor::tracker::TrackerClient*> tracker_client{nullptr};
std::atomic<vantor::punch::PunchHelper*> punch_helper{nullptr};

// Copies at most buflen - 1 bytes of text and a zero byte.
void CopyText(const std::string& text, char* buf, int buflen) {
  if (buflen <= 0) return;
  const size_t n = text.size() < static_cast<size_t>(buflen - 1) ? text.size() : static_cast<size_t>(buflen - 1);
  memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace

extern "C" {

int vantor_init(void) {
  Logger::Init("vantor-sdk");
  global::UdpLocalIP.Set(Logger::IP2Str(vantor::utility::GetLocalIP(global::NicName.Get())));
  global::Load();
  VLOG_INFO("local ip: %s", global::UdpLocalIP.Get().c_str());
  VANTOR_FUNCTION_CHECKER();

  vantor::network::TcpLayer* tcp = vantor::network::TcpLayer::GetInstance();
  vantor::network::UdpService* udp = vantor::network::UdpService::GetInstance();
  vantor::dns::DnsThread* dns = vantor::dns::DnsThread::GetInstance();
  vantor::stun::StunClient* stun = vantor::stun::StunClient::GetInstance();
  vantor::client::TaskScheduler* scheduler = vantor::client::TaskScheduler::GetInstance();
  vantor::tracker::TrackerClient* tracker = vantor::tracker::TrackerClient::GetInstance();
  vantor::punch::PunchHelper* punch = vantor::punch::PunchHelper::GetInstance();

  if (tcp != nullptr) tcp->Run();
  if (udp != nullptr && !udp->Run()) VLOG_ERROR("udp service failed to start !!!");
  if (dns != nullptr) dns->Run();
  // NAT type detection always runs in an SDK process.
  if (stun != nullptr) stun->Run();
  // The tracker client's hooks are set before its Start, and both sessions
  // are attached before the scheduler's thread starts.
  if (scheduler != nullptr && tracker != nullptr) scheduler->AttachTracker(tracker);
  if (scheduler != nullptr && punch != nullptr) punch->AttachScheduler(scheduler);
  if (scheduler != nullptr) scheduler->Run();
  if (tracker != nullptr && scheduler != nullptr) tracker->Start();
  if (punch != nullptr && scheduler != nullptr) punch->Start();

  tcp_layer.store(tcp);
  udp_service.store(udp);
  dns_thread.store(dns);
  stun_client.store(stun);
  tracker_client.store(tracker);
  punch_helper.store(punch);
  task_scheduler.store(scheduler);
  return 0;
}

int vantor_release(void) {
  vantor::client::TaskScheduler* scheduler = task_scheduler.load();
  // From a callback the scheduler's thread would join itself.
  if (scheduler != nullptr && scheduler->IsCurrentThread()) {
    VLOG_ERROR("vantor_release called on the scheduler thread (from a callback) !!! refused");
    return -1;
  }
  VANTOR_FUNCTION_CHECKER();
  task_scheduler.store(nullptr);
  vantor::network::TcpLayer* tcp = tcp_layer.exchange(nullptr);
  if (tcp != nullptr) tcp->Join();
  VLOG_INFO("tcp layer join ok");
  vantor::network::UdpService* udp = udp_service.exchange(nullptr);
  if (udp != nullptr) udp->Join();
  VLOG_INFO("udp service join ok");
  vantor::dns::DnsThread* dns = dns_thread.exchange(nullptr);
  if (dns != nullptr) dns->Join();
  VLOG_INFO("dns thread join ok");
  vantor::stun::StunClient* stun = stun_client.exchange(nullptr);
  if (stun != nullptr) stun->Join();
  VLOG_INFO("stun client join ok");
  // The tracker client and the punch session stop with this thread; its
  // stop deletes every remaining task.
  if (scheduler != nullptr) scheduler->Join(INFINITE);
  VLOG_INFO("task scheduler join ok");
  tracker_client.store(nullptr);
  punch_helper.store(nullptr);
  return 0;
}

int vantor_set_log_func(log_func fp) {
  VLOG_INFO("[vantor_set_log_func] fp: 0x%p", reinterpret_cast<void*>(fp));
  Logger::SetLogFunc(fp);
  return 0;
}

int vantor_set_opt(VANTOR_OPT opt, const char* value) {
  if (value == nullptr) return -1;
  VLOG_INFO("set opt[%d]: %s", static_cast<int>(opt), value);
  switch (opt) {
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
      if (nat < 0 || nat > 5) nat = 5;
      global::NatType = nat;
      break;
    }
    default:
      break;
  }
  return 0;
}

namespace {
// A URL the SDK can make no task of: no keyid in it.
bool NoKeyid(const char* url) {
  std::string keyid;
  return !vantor::common::GetUrlKeyid(url, keyid);
}
}  // namespace

int vantor_create_task(const char* url, vantor_task_mode mode) {
  if (url == nullptr) return -1;
  if (NoKeyid(url)) {
    VLOG_ERROR("[vantor_create_task] no keyid in url: %s", url);
    return -1;
  }
  VLOG_INFO("[vantor_create_task] url: %s", url);
  vantor::client::TaskScheduler* scheduler = task_scheduler.load();
  if (scheduler != nullptr) scheduler->CreateTask(url, static_cast<int>(mode));
  return 0;
}

int vantor_get_data(const char* url, const task_info* info) {
  if (url == nullptr || info == nullptr || NoKeyid(url)) return -1;
  vantor::client::TaskScheduler* scheduler = task_scheduler.load();
  if (scheduler != nullptr) scheduler->RunTask(url, *info);
  return 0;
}

int vantor_stop_task(const char* url) {
  if (url == nullptr) return -1;
  vantor::client::TaskScheduler* scheduler = task_scheduler.load();
  if (scheduler == nullptr) return 0;
  scheduler->StopTask(url);
  scheduler->DestroyTask(url);
  // Once both ran no callback of the task can come; on the scheduler's
  // own thread (a callback) they run right after it returns.
  scheduler->WaitIdle();
  return 0;
}

int vantor_get_debug_info(const char* url, char* debug_info, int buflen) {
  if (url == nullptr || debug_info == nullptr) return -1;
  vantor::client::TaskScheduler* scheduler = task_scheduler.load();
  std::string text;
  if (scheduler != nullptr && scheduler->GetTaskDebugInfo(url, text) != 0) text.clear();
  CopyText(text, debug_info, buflen);
  return 0;
}

int vantor_get_task_stat(const char* url, char* stat_info, int buflen) {
  if (url == nullptr || stat_info == nullptr) return -1;
  vantor::client::TaskScheduler* scheduler = task_scheduler.load();
  std::string text;
  if (scheduler != nullptr && scheduler->GetTaskStatInfo(url, text) != 0) text.clear();
  CopyText(text, stat_info, buflen);
  return 0;
}

int vantor_get_version(char* buf, int buflen) {
  if (buf == nullptr || buflen < 1) return -1;
  strncpy(buf, kSdkVersion, static_cast<size_t>(buflen));
  return 0;
}

}  // extern "C"
