// Small RAII holders for GLib and GObject references.
#pragma once

#include <glib-object.h>

#include <utility>

namespace quorvel::webshell {

// Holds one GObject reference; unrefs it when let go.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static GRef adopt(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static GRef retain(T* p) {
    GRef r;
    r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
    return r;
  }
  GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Frees a GError when let go.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  GError* get() const { return e_; }
  const char* message() const { return e_ && e_->message ? e_->message : "unknown error"; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  GError* e_ = nullptr;
};

}  // namespace quorvel::webshell
