#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace hearthkin {

// Calls the kind's release function; unique_ptr never calls it for null.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* pointer) const noexcept {
    Release(pointer);
  }
};

// An owned GLib pointer: the one handle template for strings, objects, errors and boxed
// types, each kind naming the function that gives it back.
template <class T, auto Release>
using GHandle = std::unique_ptr<T, ReleaseWith<Release>>;

template <class T>
using GObjectHandle = GHandle<T, g_object_unref>;
using GStringHandle = GHandle<char, g_free>;
using GErrorHandle = GHandle<GError, g_error_free>;
using GBytesHandle = GHandle<GBytes, g_bytes_unref>;

// Takes a reference of its own to an object that someone else owns.
template <class T>
GObjectHandle<T> ref_object(T* object) {
  return GObjectHandle<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Hands a handle to a C function's out parameter (`GError**`, `gchar**`): the function sees
// an empty slot, and once the call's full expression ends the handle owns what it stored
// there (null if nothing), having released what it held before.
template <class T, auto Release>
class OutParam {
 public:
  explicit OutParam(GHandle<T, Release>& handle) : handle_(handle) {}
  ~OutParam() { handle_.reset(raw_); }
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;

  operator T**() noexcept { return &raw_; }

 private:
  GHandle<T, Release>& handle_;
  T* raw_ = nullptr;
};

template <class T, auto Release>
OutParam<T, Release> out_param(GHandle<T, Release>& handle) {
  return OutParam<T, Release>(handle);
}

}  // namespace hearthkin
