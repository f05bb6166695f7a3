// TcpLayer: the process-wide select thread that drives every outgoing TCP
// connection (tracker, hotpush server). It owns the TcpSocket objects: it
// creates them, watches them in 10 ms rounds, reports their events to their
// observers (TcpLink) and deletes closed ones at the end of a round.
//
// Run and Join are called by the process entry (main thread). CreateTcpSocket
// and CloseTcpSocket are safe from any thread, including from inside an
// observer callback: every observer call is made on the layer's thread while
// m_socketMutex (recursive) is held, so closing only marks the socket and the
// round in progress stays valid. After CloseTcpSocket returns, the layer never
// calls that socket's observer again.
#pragma once

#include <sys/select.h>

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

 private:
  int ThreadFunc(void* p1, void* p2);
  void MergeSockets();
  // Fills the sets; the largest descriptor, 0 when none. generation gets the
  // close count at that moment.
  int PrepareFdSets(fd_set* rset, fd_set* wset, fd_set* eset, uint64_t* generation);
  void HandleEvents(fd_set* rset, fd_set* wset, fd_set* eset);
  void HandleSelectError(int sys_errno);
  bool ClosedSince(uint64_t generation);
  void HandleSelectTimeout();
  void DeleteClosedSockets();
  void DeleteAllSockets();

  base::thread::ThreadT<TcpLayer> thread_;
  base::thread::Mutex m_socketMutex;
  std::list<TcpSocket*> m_lsSocketObj;     // guarded by m_socketMutex; watched by the thread
  std::list<TcpSocket*> m_lsAddSocketObj;  // guarded by m_socketMutex; created, not yet taken in
  uint64_t close_generation_;              // guarded by m_socketMutex; counts CloseTcpSocket calls
};

}  // namespace network
}  // namespace vantor
