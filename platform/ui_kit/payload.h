// An owned, type-erased payload that travels with a posted window message.
#pragma once

#include <memory>
#include <typeinfo>
#include <utility>

namespace ui {

class Payload {
 public:
  Payload() = default;
  Payload(Payload&&) noexcept = default;
  Payload& operator=(Payload&&) noexcept = default;

  // Takes ownership of a value; it is destroyed with the payload (or when a post fails, or
  // when the window dies with the message still queued).
  template <class T>
  static Payload Make(T value) {
    Payload p;
    p.holder_ = std::make_unique<Holder<T>>(std::move(value));
    return p;
  }

  bool empty() const { return !holder_; }
  explicit operator bool() const { return holder_ != nullptr; }

  // The value when the payload holds exactly a T, else nullptr.
  template <class T>
  T* Get() {
    if (!holder_ || holder_->type() != typeid(T)) return nullptr;
    return &static_cast<Holder<T>*>(holder_.get())->value;
  }

  void reset() { holder_.reset(); }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& type() const = 0;
  };
  template <class T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    T value;
  };
  std::unique_ptr<HolderBase> holder_;
};

}  // namespace ui
