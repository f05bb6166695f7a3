// TcpLayer: the process-wide select thread that drives every outgoing TCP
// connection (tracker, hotpush server). It owns the TcpSocket objects: it
// creates them, watches them, reports their events to their observers
// (TcpLink) and deletes closed ones at the end of a round.
//
// A round waits in select until a socket is ready, a wake-up arrives (a
// socket created, connecting or closed, or Join) or the nearest connect or
// receive deadline comes; rounds are 10 ms apart only while a socket is held
// back by its speed limit. With no socket at all the thread sleeps until
// woken, so an idle node pays nothing for it.
//
// Run and Join are called by the process entry (main thread). CreateTcpSocket
// and CloseTcpSocket are safe from any thread, including from inside an
// observer callback: every observer call is made on the layer's thread while
// m_socketMutex (recursive) is held, so closing only marks the socket and the
// round in progress stays valid. After CloseTcpSocket returns, the layer never
// calls that socket's observer again.
#pragma once

#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <list>

#include "base/singleton.h"
#include "base/thread/mutex.h"
#include "base/thread/thread.h"
#include "network/tcp_observer.h"
#include "network/tcp_socket.h"

namespace vantor {
namespace network {

class TcpLayer {
 public:
  static TcpLayer* GetInstance() { return base::Singleton<TcpLayer>::GetInstance(); }

  TcpLayer();
  ~TcpLayer();
  TcpLayer(const TcpLayer&) = delete;
  TcpLayer& operator=(const TcpLayer&) = delete;

  bool Run();
  // Stops the thread and waits for it. Sockets already closed are deleted;
  // sockets their owners still hold stay until closed or process exit.
  void Join();

  // A new non-blocking socket in state Created, reporting to observer; null
  // on failure. The layer owns it; give it back with CloseTcpSocket.
  TcpSocket* CreateTcpSocket(TcpObserver* observer);
  // Closes the descriptor, detaches the observer and marks the socket Closed;
  // the layer's thread deletes it at the end of its round.
  void CloseTcpSocket(TcpSocket* socket);
  // Ends the current wait of the layer's thread. Any thread.
  void Wake();
  // Rounds the thread has run since Run (tests and statistics). Any thread.
  uint64_t Rounds() const { return rounds_; }

 private:
  int ThreadFunc(void* p1, void* p2);
  void MergeSockets();
  // Fills the sets (the wake-up descriptor included); the largest socket
  // descriptor, 0 when none. generation gets the close count at that moment;
  // wait_ms how long the round may wait (-1: until woken).
  int PrepareFdSets(fd_set* rset, fd_set* wset, fd_set* eset, uint64_t* generation, int* wait_ms);
  void HandleEvents(fd_set* rset, fd_set* wset, fd_set* eset);
  void HandleSelectError(int sys_errno);
  bool ClosedSince(uint64_t generation);
  // Connect and receive timeouts that have come, at every round.
  void HandleTimeouts();
  void DrainWake();
  void DeleteClosedSockets();
  void DeleteAllSockets();

  base::thread::ThreadT<TcpLayer> thread_;
  base::thread::Mutex m_socketMutex;
  std::list<TcpSocket*> m_lsSocketObj;     // guarded by m_socketMutex; watched by the thread
  std::list<TcpSocket*> m_lsAddSocketObj;  // guarded by m_socketMutex; created, not yet taken in
  uint64_t close_generation_;              // guarded by m_socketMutex; counts CloseTcpSocket calls
  int wake_fd_;                            // eventfd; written by Wake, drained by the thread
  std::atomic<bool> stopping_{false};      // set by Join before it wakes the thread
  std::atomic<uint64_t> rounds_{0};
};

}  // namespace network
}  // namespace vantor
