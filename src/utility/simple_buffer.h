// SimpleBuffer: growable byte buffer in which a stream receiver collects bytes
// until a whole frame is there, then shifts the frame out. Owned by one
// component and used by one thread at a time (its owner's). Not copyable.
//
// Growth doubles the requested size so that a stream of small appends
// reallocates rarely. When new storage cannot be allocated the buffer drops
// everything (no storage, sizes 0) and the call returns null: a receiver that
// cannot hold a frame starts over rather than working on a cut one.
#pragma once

#include <cstddef>

namespace vantor {
namespace utility {

class SimpleBuffer {
 public:
  SimpleBuffer() = default;
  ~SimpleBuffer();
  SimpleBuffer(const SimpleBuffer&) = delete;
  SimpleBuffer& operator=(const SimpleBuffer&) = delete;

  // Scratch area of at least size bytes. Keeps storage and data when the
  // capacity suffices; otherwise replaces the storage by 2 * size bytes and
  // drops the data.
  char* Alloc(size_t size);

  // Appends n bytes behind the data (in place while data size + n stays below
  // the capacity, else into new storage of 2 * (data size + n) bytes). Null
  // data or n 0 does nothing and returns null. Returns the storage.
  char* AppendBack(const char* data, size_t n);

  char* GetData() { return m_pBuffer; }
  size_t GetDataSize() const { return m_nDataSize; }
  size_t GetAllocSize() const { return m_nAllocSize; }

  // Removes the first n bytes; n at or above the data size empties the buffer.
  // Returns the storage.
  char* Shift(size_t n);

  // Data size 0; the storage is kept.
  void Clear() { m_nDataSize = 0; }

 private:
  void Release();

  char* m_pBuffer = nullptr;  // null until first needed
  size_t m_nDataSize = 0;     // valid bytes at the start of m_pBuffer
  size_t m_nAllocSize = 0;    // capacity of m_pBuffer
};

}  // namespace utility
}  // namespace vantor
