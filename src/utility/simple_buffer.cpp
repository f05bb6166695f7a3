/*
 * Storage rules of the buffer: Release resets the pointer and both sizes together. Every growth
 * either installs new storage of twice the need or, when that allocation fails, releases
 * everything.
 */
#include "utility/simple_buffer.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace vantor {
namespace utility {

SimpleBuffer::~SimpleBuffer() { Release(); }

void SimpleBuffer::Release() {
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_nDataSize = 0;
  m_nAllocSize = 0;
}

char* SimpleBuffer::Alloc(size_t size) {
  if (m_nAllocSize >= size) return m_pBuffer;
  // A request above SIZE_MAX / 2 would overflow the doubling, so it is treated as a failed
  // allocation.
  char* storage = size <= SIZE_MAX / 2 ? new (std::nothrow) char[size * 2] : nullptr;
  Release();
  if (storage == nullptr) return nullptr;
  m_pBuffer = storage;
  m_nAllocSize = size * 2;
  return m_pBuffer;
}

char* SimpleBuffer::AppendBack(const char* data, size_t n) {
  if (data == nullptr || n == 0) return nullptr;
  // The strict less-than keeps at least one byte free. With no storage both sizes are 0, so any n
  // takes the growth path.
  if (n < m_nAllocSize - m_nDataSize) {
    // data may point into our own storage, hence memmove.
    std::memmove(m_pBuffer + m_nDataSize, data, n);
    m_nDataSize += n;
    return m_pBuffer;
  }
  const size_t needed = m_nDataSize + n;
  char* storage = nullptr;
  // The check needed >= n rejects a sum that wrapped around.
  if (needed >= n && needed <= SIZE_MAX / 2) storage = new (std::nothrow) char[needed * 2];
  if (storage == nullptr) {
    Release();
    return nullptr;
  }
  if (m_nDataSize > 0) std::memcpy(storage, m_pBuffer, m_nDataSize);
  std::memcpy(storage + m_nDataSize, data, n);  // before the old storage goes
  delete[] m_pBuffer;
  m_pBuffer = storage;
  m_nDataSize = needed;
  m_nAllocSize = needed * 2;
  return m_pBuffer;
}

char* SimpleBuffer::Shift(size_t n) {
  if (n < m_nDataSize) {
    std::memmove(m_pBuffer, m_pBuffer + n, m_nDataSize - n);
    m_nDataSize -= n;
  } else {
    m_nDataSize = 0;
  }
  return m_pBuffer;
}

}  // namespace utility
}  // namespace vantor
