// Tasks: bound member-function calls posted to a TaskThread. A task belongs
// to the task thread from the moment PostTask accepts it; the thread calls
// Release exactly once, after running or discarding it. Bind copies every
// argument by value and returns null when memory is exhausted (PostTask
// ignores null, so a failed Bind silently drops the call).
#pragma once

#include <new>
#include <type_traits>

namespace base {
namespace thread {

// The stored copy of an argument: references and const are dropped so that
// texts, lists and message records are kept by value.
template <typename P>
struct TaskArg {
  // remove_reference must come first: a reference type carries no top-level const, so remove_cv
  // alone would leave const std::string& unchanged, while in this order it becomes std::string.
  typedef typename std::remove_cv<typename std::remove_reference<P>::type>::type type;
};

// The interface TaskThread queues and drives: TaskThread calls Run at most once and then Release
// exactly once, IsKeyTask decides whether a task still runs after stop, and Object is what
// DeleteTask matches against.
class ITask {
 public:
  virtual ~ITask() {}
  virtual void Run() = 0;
  virtual bool IsKeyTask() = 0;
  virtual void SetKeyTask(bool key) = 0;
  virtual bool IsDisable() = 0;
  virtual void SetDisable(bool disable) = 0;
  virtual void Release() = 0;
  virtual const void* Object() = 0;
};

// Both flags start false, so only a task explicitly marked with SetKeyTask(true) still runs once
// stop is requested.
class TaskBase : public ITask {
 public:
  TaskBase() : key_task_(false), disable_(false) {}
  bool IsKeyTask() override { return key_task_; }
  void SetKeyTask(bool key) override { key_task_ = key; }
  bool IsDisable() override { return disable_; }
  void SetDisable(bool disable) override { disable_ = disable; }
  // Deletes the task itself, so every task must come from new, as Bind makes it, and no pointer to
  // it may be used after Release.
  void Release() override { delete this; }

 private:
  bool key_task_;
  bool disable_;
};

// Stores the target object and a member-function pointer; Run discards the R that the call
// returns.
template <typename T, typename R>
class TTask0 : public TaskBase {
 public:
  typedef R (T::*Func)();
  TTask0(T* c, Func f) : c_(c), f_(f) {}
  void Run() override {
    // A null object makes Run do nothing; the task is still released by its thread.
    if (c_ != nullptr) (c_->*f_)();
  }
  // The bound object pointer that DeleteTask compares, so DeleteTask(c) drops every queued task
  // built on c.
  const void* Object() override { return c_; }

 private:
  T* c_;
  Func f_;
};

template <typename T, typename R, typename P1>
class TTask1 : public TaskBase {
 public:
  typedef R (T::*Func)(P1);
  // The argument is taken as the stored type and copied into p1_, so the caller's value may change
  // or go away after posting without affecting the call.
  TTask1(T* c, Func f, const typename TaskArg<P1>::type& p1) : c_(c), f_(f), p1_(p1) {}
  void Run() override {
    // If P1 is a non-const reference, such as std::string&, the callee edits the task's own copy,
    // never the caller's variable.
    if (c_ != nullptr) (c_->*f_)(p1_);
  }
  const void* Object() override { return c_; }

 private:
  T* c_;
  Func f_;
  typename TaskArg<P1>::type p1_;
};

template <typename T, typename R, typename P1, typename P2>
class TTask2 : public TaskBase {
 public:
  typedef R (T::*Func)(P1, P2);
  TTask2(T* c, Func f, const typename TaskArg<P1>::type& p1, const typename TaskArg<P2>::type& p2) : c_(c), f_(f), p1_(p1), p2_(p2) {}
  void Run() override {
    if (c_ != nullptr) (c_->*f_)(p1_, p2_);
  }
  const void* Object() override { return c_; }

 private:
  T* c_;
  Func f_;
  typename TaskArg<P1>::type p1_;
  typename TaskArg<P2>::type p2_;
};

template <typename T, typename R, typename P1, typename P2, typename P3>
class TTask3 : public TaskBase {
 public:
  typedef R (T::*Func)(P1, P2, P3);
  TTask3(T* c, Func f, const typename TaskArg<P1>::type& p1, const typename TaskArg<P2>::type& p2, const typename TaskArg<P3>::type& p3) : c_(c), f_(f), p1_(p1), p2_(p2), p3_(p3) {}
  void Run() override {
    if (c_ != nullptr) (c_->*f_)(p1_, p2_, p3_);
  }
  const void* Object() override { return c_; }

 private:
  T* c_;
  Func f_;
  typename TaskArg<P1>::type p1_;
  typename TaskArg<P2>::type p2_;
  typename TaskArg<P3>::type p3_;
};

template <typename T, typename R, typename P1, typename P2, typename P3, typename P4>
class TTask4 : public TaskBase {
 public:
  typedef R (T::*Func)(P1, P2, P3, P4);
  TTask4(T* c, Func f, const typename TaskArg<P1>::type& p1, const typename TaskArg<P2>::type& p2, const typename TaskArg<P3>::type& p3, const typename TaskArg<P4>::type& p4)
      : c_(c), f_(f), p1_(p1), p2_(p2), p3_(p3), p4_(p4) {}
  void Run() override {
    if (c_ != nullptr) (c_->*f_)(p1_, p2_, p3_, p4_);
  }
  const void* Object() override { return c_; }

 private:
  T* c_;
  Func f_;
  typename TaskArg<P1>::type p1_;
  typename TaskArg<P2>::type p2_;
  typename TaskArg<P3>::type p3_;
  typename TaskArg<P4>::type p4_;
};

template <typename T, typename R, typename P1, typename P2, typename P3, typename P4, typename P5>
class TTask5 : public TaskBase {
 public:
  typedef R (T::*Func)(P1, P2, P3, P4, P5);
  // Five is the most arguments a bound call can carry; each Bind overload below builds the TTask
  // of its own arity.
  TTask5(T* c, Func f, const typename TaskArg<P1>::type& p1, const typename TaskArg<P2>::type& p2, const typename TaskArg<P3>::type& p3, const typename TaskArg<P4>::type& p4, const typename TaskArg<P5>::type& p5)
      : c_(c), f_(f), p1_(p1), p2_(p2), p3_(p3), p4_(p4), p5_(p5) {}
  void Run() override {
    if (c_ != nullptr) (c_->*f_)(p1_, p2_, p3_, p4_, p5_);
  }
  const void* Object() override { return c_; }

 private:
  T* c_;
  Func f_;
  typename TaskArg<P1>::type p1_;
  typename TaskArg<P2>::type p2_;
  typename TaskArg<P3>::type p3_;
  typename TaskArg<P4>::type p4_;
  typename TaskArg<P5>::type p5_;
};

// T is deduced from both c and f and must match: binding a Derived* to a member function declared
// in Base fails to deduce, so pass the pointer as Base*.
template <typename T, typename R>
TaskBase* Bind(T* c, R (T::*f)()) {
  // nothrow new yields null instead of throwing when allocation fails, and PostTask then ignores
  // the null.
  return new (std::nothrow) TTask0<T, R>(c, f);
}

// A1 is deduced apart from P1, so the argument only needs to convert to the stored type: a string
// literal bound to a const std::string& parameter becomes a std::string copy inside the task.
template <typename T, typename R, typename P1, typename A1>
TaskBase* Bind(T* c, R (T::*f)(P1), const A1& a1) {
  return new (std::nothrow) TTask1<T, R, P1>(c, f, a1);
}

template <typename T, typename R, typename P1, typename P2, typename A1, typename A2>
TaskBase* Bind(T* c, R (T::*f)(P1, P2), const A1& a1, const A2& a2) {
  return new (std::nothrow) TTask2<T, R, P1, P2>(c, f, a1, a2);
}

template <typename T, typename R, typename P1, typename P2, typename P3, typename A1, typename A2, typename A3>
TaskBase* Bind(T* c, R (T::*f)(P1, P2, P3), const A1& a1, const A2& a2, const A3& a3) {
  return new (std::nothrow) TTask3<T, R, P1, P2, P3>(c, f, a1, a2, a3);
}

template <typename T, typename R, typename P1, typename P2, typename P3, typename P4, typename A1, typename A2,
          typename A3, typename A4>
TaskBase* Bind(T* c, R (T::*f)(P1, P2, P3, P4), const A1& a1, const A2& a2, const A3& a3, const A4& a4) {
  return new (std::nothrow) TTask4<T, R, P1, P2, P3, P4>(c, f, a1, a2, a3, a4);
}

template <typename T, typename R, typename P1, typename P2, typename P3, typename P4, typename P5, typename A1,
          typename A2, typename A3, typename A4, typename A5>
TaskBase* Bind(T* c, R (T::*f)(P1, P2, P3, P4, P5), const A1& a1, const A2& a2, const A3& a3, const A4& a4,
               const A5& a5) {
  return new (std::nothrow) TTask5<T, R, P1, P2, P3, P4, P5>(c, f, a1, a2, a3, a4, a5);
}

}  // namespace thread
}  // namespace base
