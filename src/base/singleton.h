// Singleton<T>: the one process-wide instance of T, constructed with its
// default constructor on first use (thread-safe one-time construction) and
// destroyed at normal process exit in reverse order of construction.
#pragma once

namespace base {

template <typename T>
class Singleton {
 public:
  static T* GetInstance() {
    static T instance;
    return &instance;
  }
};

}  // namespace base
