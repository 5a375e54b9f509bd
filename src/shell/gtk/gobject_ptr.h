#pragma once
// RAII for GObjects and signal connections.
#include <glib-object.h>

#include <utility>

namespace murlo::gtk {

// Holds one strong reference to a GObject.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static GObjectPtr adopt(T* object) {
    GObjectPtr p;
    p.object_ = object;
    return p;
  }
  // Adds a reference of its own (sinking a floating one).
  static GObjectPtr retain(T* object) {
    GObjectPtr p;
    if (object != nullptr) p.object_ = static_cast<T*>(g_object_ref_sink(object));
    return p;
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GObjectPtr& operator=(const GObjectPtr& other) {
    if (this != &other) *this = GObjectPtr(other);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// One signal handler; disconnected when this goes away (if the object still has it).
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
    if (instance_ != nullptr) g_object_weak_ref(G_OBJECT(instance_), &SignalConnection::gone, this);
  }
  SignalConnection(SignalConnection&&) = delete;
  SignalConnection& operator=(SignalConnection&&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ == nullptr) return;
    g_object_weak_unref(G_OBJECT(instance_), &SignalConnection::gone, this);
    if (id_ != 0 && g_signal_handler_is_connected(instance_, id_)) {
      g_signal_handler_disconnect(instance_, id_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  static void gone(gpointer self, GObject*) {
    auto* connection = static_cast<SignalConnection*>(self);
    connection->instance_ = nullptr;
    connection->id_ = 0;
  }
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace murlo::gtk
