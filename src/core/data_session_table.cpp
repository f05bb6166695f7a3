/*
 * Keeps one record per peer session and serves byte ranges of cached files into them. StartBody
 * opens the file, checks the range and builds the header. Feed then repeatedly hands each pending
 * body to FeedOne, which writes within the room its backlog leaves. pending_ counts records with
 * has_body: StartBody raises it and EndBody alone lowers it, so every path that drops a body,
 * including Remove, Clear and failed writes, goes through EndBody.
 */
#include "core/data_session_table.h"

#include <algorithm>
#include <cassert>

#include "http/http_helper.h"
#include "log/logger.h"

namespace vantor {
namespace core {

namespace {

// Casts for the %llu formats, since uint64_t need not be unsigned long long.
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

DataSessionTable::DataSessionTable(hotpush::HotpushManager* store, SessionIo io, uint64_t budget)
    : store_(store), io_(io), budget_(budget) {}

DataSessionTable::~DataSessionTable() { Clear(); }

// emplace leaves an existing record as it is, so a duplicate sid keeps its uid and body.
bool DataSessionTable::Add(uint64_t sid) { return records_.emplace(sid, DataSession()).second; }

void DataSessionTable::Remove(uint64_t sid) {
  auto it = records_.find(sid);
  if (it == records_.end()) return;
  // The body is ended before the erase so that its file is closed and pending_ drops.
  EndBody(it->second);
  records_.erase(it);
}

void DataSessionTable::Clear() {
  for (auto& entry : records_) EndBody(entry.second);
  records_.clear();
}

std::vector<uint64_t> DataSessionTable::Sids() const {
  std::vector<uint64_t> sids;
  sids.reserve(records_.size());
  for (const auto& entry : records_) sids.push_back(entry.first);
  return sids;
}

void DataSessionTable::Bind(uint64_t sid, uint64_t uid) {
  auto it = records_.find(sid);
  if (it != records_.end()) it->second.uid = uid;
}

bool DataSessionTable::GetUid(uint64_t sid, uint64_t* uid) const {
  auto it = records_.find(sid);
  // uid 0 marks an unbound record, so Bind(sid, 0) reads back as unbound.
  if (it == records_.end() || it->second.uid == 0) return false;
  *uid = it->second.uid;
  return true;
}

size_t DataSessionTable::BoundCount() const {
  size_t n = 0;
  for (const auto& entry : records_) n += entry.second.uid != 0 ? 1 : 0;
  return n;
}

uint64_t DataSessionTable::Allowance(uint64_t budget, size_t pending) {
  // Example with the 32 MiB budget: 0 or 1 pending gives 32 MiB, capped to 1 MiB; 64 pending gives
  // 512 KiB; 8192 pending gives 4 KiB, raised to the 8 KiB floor.
  const uint64_t share = budget / std::max<uint64_t>(pending, 1);
  return std::min(std::max(share, kFloorBytes), kCapBytes);
}

int64_t DataSessionTable::Backlog(uint64_t sid) {
  return io_.waitsnd(sid);
}

int DataSessionTable::StartBody(uint64_t sid, const std::string& keyid, uint64_t start, uint64_t end,
                                uint64_t self_uid, const char* version) {
  auto it = records_.find(sid);
  assert(it != records_.end() && !it->second.has_body && start <= end);
  if (it == records_.end() || it->second.has_body) return -1;
  // Checked before the file is opened, so a busy refusal holds no file.
  if (pending_ >= max_open_files_) {
    VLOG_ERROR("too many bodies pending !!! pending: %zu, max: %zu, keyid: %s", pending_, max_open_files_,
               keyid.c_str());
    return kRefusedBusy;
  }
  DataSession& s = it->second;
  if (store_->OpenForServing(keyid, &s.file) != 0) return kRefusedNoFile;
  const uint64_t filesize = s.file.content_size;
  // With start <= end, the range fits only if end < filesize. For a 100-byte file, 0..99 is served
  // and 0..100 is refused. The file is closed again, so a refusal leaves pending_ unchanged.
  if (start >= filesize || end >= filesize) {
    VLOG_ERROR("start(%llu) or end(%llu) is bigger then filesize(%llu) !!! keyid: %s", ULL(start), ULL(end),
               ULL(filesize), keyid.c_str());
    hotpush::HotpushManager::CloseServing(&s.file);
    return kRefusedRange;
  }
  s.has_body = true;
  s.header = http::HttpHelper::BuildSuccessHeader(sid, self_uid, keyid, start, end, filesize, version);
  s.next = start;
  s.end = end;
  ++pending_;
  return 0;
}

void DataSessionTable::EndBody(DataSession& s) {
  // The guard keeps EndBody from lowering pending_ twice when a finished body's record is later
  // removed.
  if (!s.has_body) return;
  hotpush::HotpushManager::CloseServing(&s.file);
  s.has_body = false;
  s.header.clear();
  --pending_;
}

bool DataSessionTable::CanReadRequest(uint64_t sid) {
  auto it = records_.find(sid);
  if (it == records_.end() || it->second.has_body) return false;
  const int64_t backlog = Backlog(sid);
  // A session that is gone reads, so that the read reports it.
  return backlog < 0 || static_cast<uint64_t>(backlog) < Allowance(budget_, pending_);
}

void DataSessionTable::Feed() {
  if (pending_ == 0) return;
  const uint64_t allowance = Allowance(budget_, pending_);
  // Every session's backlog counts towards the budget, with or without a
  // body still to feed.
  std::vector<std::pair<uint64_t, int64_t>> bodies;
  bodies.reserve(pending_);
  uint64_t total = 0;
  for (auto& entry : records_) {
    const int64_t backlog = Backlog(entry.first);
    if (backlog > 0) total += static_cast<uint64_t>(backlog);
    if (!entry.second.has_body) continue;
    if (backlog < 0) {
      EndBody(entry.second);  // the session is gone; its read reports it
      continue;
    }
    bodies.emplace_back(entry.first, backlog);
  }
  if (bodies.empty()) return;
  // In turn: this round starts with the first session after the one that
  // started the last round.
  size_t first = 0;
  while (first < bodies.size() && bodies[first].first <= cursor_) ++first;
  if (first == bodies.size()) first = 0;
  cursor_ = bodies[first].first;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto& body = bodies[(first + i) % bodies.size()];
    const uint64_t backlog = static_cast<uint64_t>(body.second);
    // This is recomputed for each body because total grows with each FeedOne. If the sum crosses
    // the budget mid-round, the bodies after that point get only the floor.
    const uint64_t limit = total >= budget_ ? std::min(allowance, kFloorBytes) : allowance;
    if (backlog >= limit) continue;
    auto it = records_.find(body.first);
    // The record is still present: FeedOne may end a body but never erases its record.
    total += FeedOne(body.first, it->second, limit - backlog);
  }
}

uint64_t DataSessionTable::FeedOne(uint64_t sid, DataSession& s, uint64_t room) {
  uint64_t written = 0;
  if (!s.header.empty()) {
    VLOG_INFO("send header: %s", s.header.c_str());
    const int rc = io_.write(sid, s.header.data(), static_cast<int>(s.header.size()));
    // A partly accepted header counts as failed, because the rest cannot be resent in order.
    if (rc < static_cast<int>(s.header.size())) {
      VLOG_ERROR("send header failed !!! rc: %d, header.size(): %zu", rc, s.header.size());
      EndBody(s);
      return written;
    }
    written += s.header.size();
    s.header.clear();
  }
  while (room > 0 && s.next <= s.end) {
    // Example: next 0, end 99, room 300 KiB gives a piece of 100 bytes.
    const uint64_t piece = std::min(std::min(room, s.end - s.next + 1), kPieceBytes);
    // The buffer is grown to a full piece once and reused for every session.
    if (piece_.GetAllocSize() < piece && piece_.Alloc(kPieceBytes) == nullptr) {
      VLOG_ERROR("can not alloc buffer !!! buflen: %llu", ULL(piece));
      EndBody(s);
      return written;
    }
    const int64_t n = store_->ReadServing(s.file, s.next, piece_.GetData(), piece);
    if (n != static_cast<int64_t>(piece)) {
      // The header is already out: the client sees a short body and times out.
      VLOG_ERROR("send body failed !!! rc: %d, buflen: %llu", static_cast<int>(n), ULL(piece));
      EndBody(s);
      return written;
    }
    const int rc = io_.write(sid, piece_.GetData(), static_cast<int>(piece));
    if (rc < static_cast<int>(piece)) {
      VLOG_ERROR("send body failed !!! rc: %d, buflen: %llu", rc, ULL(piece));
      EndBody(s);
      return written;
    }
    s.next += piece;
    room -= piece;
    written += piece;
    served_bytes_.fetch_add(piece, std::memory_order_relaxed);
  }
  // The last byte is out, so the file is closed and a new request may be read.
  if (s.next > s.end) EndBody(s);
  return written;
}

}  // namespace core
}  // namespace vantor
