// Small owners for GLib objects and memory: one reference or one block is
// given back exactly once, on every path, and a signal handler connected
// with a raw `this` is disconnected before that object goes.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>
#include <vector>

namespace qv::desktop {

// Owns one reference to a GObject (or anything g_object_unref takes).
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller holds (a "transfer full" return).
  explicit GObjectPtr(T* owned) : p_(owned) {}
  // Adds a reference of its own to an object someone else owns.
  static GObjectPtr ref(T* borrowed) {
    if (borrowed) g_object_ref(borrowed);
    return GObjectPtr(borrowed);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* owned = nullptr) {
    if (p_) g_object_unref(p_);
    p_ = owned;
  }
  // Hands the reference back to the caller.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Gives a block or a reference back through the function that owns it:
// g_free, g_uri_unref, webkit_user_script_unref, ...
template <auto Free>
struct GDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Owns one block or one reference that `Free` gives back: by default memory
// that g_free gives back (strings returned "transfer full"), otherwise the
// type's own release, as in GUniquePtr<GUri, g_uri_unref>.
template <class T, auto Free = g_free>
using GUniquePtr = std::unique_ptr<T, GDeleter<Free>>;
// A NULL-terminated string array that g_strfreev gives back.
using GStrvPtr = GUniquePtr<char*, g_strfreev>;

// Receives the GError of one GLib call and frees it when this goes, so no
// path can leave one behind:
//   GErrorPtr error;
//   if (!g_application_register(app, nullptr, error.out())) report(error.message());
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() { g_clear_error(&p_); }

  // Where the call puts its error; one held from an earlier call goes first,
  // as GLib wants the place empty.
  GError** out() {
    g_clear_error(&p_);
    return &p_;
  }
  GError* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The error's message, or `none` when the call gave no error.
  const char* message(const char* none = "") const { return p_ ? p_->message : none; }

 private:
  GError* p_ = nullptr;
};

// One signal handler, disconnected when this goes. It keeps a reference to
// the instance, so disconnecting is safe even after GTK destroyed the widget.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id)
      : instance_(GObjectPtr<GObject>::ref(G_OBJECT(instance))), id_(id) {}
  SignalConnection(SignalConnection&& o) noexcept
      : instance_(std::move(o.instance_)), id_(std::exchange(o.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = std::move(o.instance_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ && id_ != 0 && g_signal_handler_is_connected(instance_.get(), id_))
      g_signal_handler_disconnect(instance_.get(), id_);
    id_ = 0;
    instance_.reset();
  }

 private:
  GObjectPtr<GObject> instance_;
  gulong id_ = 0;
};

// The connections of one owner, all disconnected together.
class SignalConnections {
 public:
  // g_signal_connect_data's arguments; the handler's data is usually `this`.
  void connect(gpointer instance, const char* signal, GCallback handler, gpointer data,
               GConnectFlags flags = GConnectFlags(0)) {
    gulong id = g_signal_connect_data(instance, signal, handler, data, nullptr, flags);
    list_.emplace_back(instance, id);
  }
  void disconnectAll() { list_.clear(); }

 private:
  std::vector<SignalConnection> list_;
};

}  // namespace qv::desktop
