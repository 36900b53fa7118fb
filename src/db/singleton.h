#pragma once
// One instance per process of T, made on first use. It is deliberately never
// destroyed: worker threads and the event loop may still refer to it while the
// process ends, and nothing in the service is closed on the way out.
template <class T>
class Singleton {
 public:
  static T& instance() {
    static T* const one = new T();
    return *one;
  }
};
