// DataSessionTable: the upload service's one record per transport session that
// a peer opened to this node: the uid of the peer record its datagrams leave
// through (once a request binds it) and the body it is being served, with the
// cache file opened once for that body, the next offset to send and the
// response header until it is written.
//
// Bodies are fed into their sessions as the sessions drain, under two bounds
// that keep memory flat whatever peers do:
// - per session: its backlog (bytes written and not yet acknowledged, as the
//   transport counts them) may reach its allowance, budget / sessions with a
//   body pending, clamped to [kFloorBytes, kCapBytes]. The header and first piece of a body
//   are written only under the allowance too, and a session reads its next
//   request only when it has no body pending and its backlog is under it.
// - process-wide: once the backlog of all sessions reaches the budget, a
//   session is fed only up to the floor. Sessions are fed in turn, starting one
//   further each round, so every session always moves on: a peer that never
//   acknowledges holds at most its share and cannot lock the others out.
// Worst case: KNET_SESSION_MAX sessions x kFloorBytes beyond the budget.
//
// Owned by UploadService and used only on its task thread. The session I/O
// functions (the transport's by default) and the store are called there too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hotpush/hotpush_manager.h"
#include "utility/simple_buffer.h"

namespace vantor {
namespace core {

class DataSessionTable {
 public:
  // How bodies reach sessions; knet_waitsnd_bytes and knet_write in the
  // service.
  struct SessionIo {
    int64_t (*waitsnd)(uint64_t sid);                       // bytes unacknowledged, < 0: session gone
    int (*write)(uint64_t sid, const char* data, int len);  // bytes accepted
  };

  static constexpr uint64_t kPieceBytes = 256 * 1024;       // body bytes read and written per step
  static constexpr uint64_t kBudgetBytes = 32 * 1024 * 1024;
  static constexpr uint64_t kFloorBytes = 8 * 1024;
  static constexpr uint64_t kCapBytes = 1024 * 1024;

  // store is not owned and must outlive the table.
  DataSessionTable(hotpush::HotpushManager* store, SessionIo io, uint64_t budget = kBudgetBytes);
  // Closes every open file.
  ~DataSessionTable();
  DataSessionTable(const DataSessionTable&) = delete;
  DataSessionTable& operator=(const DataSessionTable&) = delete;

  // At most this many bodies (so open files) at once; further requests are
  // refused like an unreadable file.
  void SetMaxOpenFiles(size_t max) { max_open_files_ = max; }

  // False when the sid is already known.
  bool Add(uint64_t sid);
  // Forgets the session and closes its file, if any.
  void Remove(uint64_t sid);
  void Clear();
  bool Contains(uint64_t sid) const { return records_.count(sid) != 0; }
  std::vector<uint64_t> Sids() const;

  // The session's datagrams leave through uid's peer record from now on.
  void Bind(uint64_t sid, uint64_t uid);
  // The bound uid; false for an unknown or unbound session.
  bool GetUid(uint64_t sid, uint64_t* uid) const;

  // Why StartBody refused a body (all logged); the peer gets the same
  // failure header for each, the counts tell them apart.
  static constexpr int kRefusedBusy = -2;     // as many bodies pending as files may be open
  static constexpr int kRefusedNoFile = -3;   // no servable cache file of the keyid
  static constexpr int kRefusedRange = -4;    // the range does not lie inside the content

  // Prepares content bytes start..end of keyid as sid's body: opens the file
  // once and checks the range against its content size. 0 when the body is
  // pending (header and bytes follow from Feed), one of the kRefused codes
  // when it cannot be served, -1 for an unknown sid or one with a body
  // pending. self_uid and version go into the response header.
  // Requires: sid known, no body pending on it, start <= end.
  int StartBody(uint64_t sid, const std::string& keyid, uint64_t start, uint64_t end, uint64_t self_uid,
                const char* version);
  // True when sid may read its next request.
  bool CanReadRequest(uint64_t sid);
  // One round of feeding every pending body within the bounds above.
  void Feed();

  // Allowance of one session while pending bodies are pending.
  static uint64_t Allowance(uint64_t budget, size_t pending);

  size_t Size() const { return records_.size(); }
  size_t BoundCount() const;
  size_t PendingBodies() const { return pending_; }
  // Body bytes the sessions have accepted since the table was made (headers
  // excluded). Any thread.
  uint64_t ServedBytes() const { return served_bytes_.load(std::memory_order_relaxed); }

 private:
  typedef struct tagDataSession {
    uint64_t uid = 0;  // 0: not bound
    bool has_body = false;
    std::string header;  // success header, "" once written
    hotpush::ServingFile file;
    uint64_t next = 0;  // next content offset to send
    uint64_t end = 0;   // last content offset, inclusive
  } DataSession;

  // Backlog of sid in bytes, or -1 when the session is gone.
  int64_t Backlog(uint64_t sid);
  // Writes the header (if still due) and up to room body bytes. Returns the
  // bytes written; ends the body when it is complete or fails.
  uint64_t FeedOne(uint64_t sid, DataSession& s, uint64_t room);
  void EndBody(DataSession& s);

  hotpush::HotpushManager* store_;
  SessionIo io_;
  uint64_t budget_;
  size_t max_open_files_ = SIZE_MAX;
  size_t pending_ = 0;  // records with has_body (each holds one open file)
  uint64_t cursor_ = 0; // sid fed first in the last round
  std::map<uint64_t, DataSession> records_;
  utility::SimpleBuffer piece_;
  std::atomic<uint64_t> served_bytes_{0};  // written on the owner's thread only
};

}  // namespace core
}  // namespace vantor
