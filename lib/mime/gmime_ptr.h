#pragma once
// Ownership of GMime (GObject) instances: every object we create or take a
// reference to lives in a gobject_ptr, so early returns and exceptions never
// leak one. Include <gmime/gmime.h> yourself where you use the objects.
#include <memory>

extern "C" void g_object_unref(void* object);

namespace mb::mime {

struct gobject_unref {
  void operator()(void* object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

// Takes over a reference the caller already owns (a *_new() result).
template <class T>
gobject_ptr<T> adopt(T* object) {
  return gobject_ptr<T>(object);
}

// GMime keeps process-wide tables (charsets, parser options); initialise them
// once, from any thread, before the first GMime call.
void ensure_initialized();

}  // namespace mb::mime
