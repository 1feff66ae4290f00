#pragma once
// Owning holders for GLib objects, strings, errors and byte buffers: the
// reference or the memory is given back when the holder ends, on every path.
#include <glib-object.h>

#include <memory>

namespace corvane::shellkit {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Data handed to a signal handler, freed when the handler is disconnected
// (at the latest when the object ends).
template <typename T>
struct SignalData {
  T value;
  static void release(gpointer data, GClosure*) {
    std::unique_ptr<SignalData>(static_cast<SignalData*>(data));
  }
};

template <typename T>
void connect_with_data(gpointer instance, const char* signal, GCallback handler, T value) {
  auto data = std::make_unique<SignalData<T>>(SignalData<T>{std::move(value)});
  g_signal_connect_data(instance, signal, handler, data.release(), &SignalData<T>::release,
                        static_cast<GConnectFlags>(0));
}

template <typename T>
T& signal_data(gpointer data) {
  return static_cast<SignalData<T>*>(data)->value;
}

}  // namespace corvane::shellkit
