#pragma once
// Immutable texts shared by their copies: a copy costs a count, not the
// bytes. The objects one placement rule spreads over a grid all carry the
// same layer, element and id, so a level of a million objects holds each of
// those texts once.
#include <atomic>
#include <concepts>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::compile {

namespace shared_text_detail {

struct Rep {
  std::atomic<std::size_t> refs{1};
  std::string text;
};

inline Rep* make(std::string text) { return new Rep{{1}, std::move(text)}; }
inline Rep* retain(Rep* r) {
  if (r) r->refs.fetch_add(1, std::memory_order_relaxed);
  return r;
}
inline void release(Rep* r) {
  if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}
inline const std::string& empty() {
  static const std::string e;
  return e;
}

// The holder both text kinds share: none, or one counted text.
class Handle {
public:
  Handle() = default;
  explicit Handle(std::string text) : rep_(make(std::move(text))) {}
  Handle(const Handle& o) : rep_(retain(o.rep_)) {}
  Handle(Handle&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  Handle& operator=(const Handle& o) {
    Rep* keep = retain(o.rep_);
    release(rep_);
    rep_ = keep;
    return *this;
  }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      release(rep_);
      rep_ = std::exchange(o.rep_, nullptr);
    }
    return *this;
  }
  ~Handle() { release(rep_); }

  bool has() const { return rep_ != nullptr; }
  const std::string& get() const { return rep_ ? rep_->text : empty(); }
  // Two handles of one text (copies of each other) hold the same pointer.
  const void* identity() const { return rep_; }
  bool same_text(const Handle& o) const { return rep_ == o.rep_ || get() == o.get(); }

private:
  Rep* rep_ = nullptr;
};

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

}  // namespace shared_text_detail

// A text (empty by default), read as a std::string.
class SharedText {
public:
  SharedText() = default;
  SharedText(const char* text) : SharedText(std::string(text)) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(std::string text) {
    if (!text.empty()) h_ = shared_text_detail::Handle(std::move(text));
  }

  const std::string& str() const { return h_.get(); }
  operator const std::string&() const { return h_.get(); }
  operator std::string_view() const { return h_.get(); }
  bool empty() const { return h_.get().empty(); }
  std::size_t size() const { return h_.get().size(); }
  const char* data() const { return h_.get().data(); }
  // Equal for copies of one text (for caches of work done per text).
  const void* identity() const { return h_.identity(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.h_.same_text(b.h_); }
  template <shared_text_detail::TextLike T>
    requires(!std::same_as<T, SharedText>)
  friend bool operator==(const SharedText& a, const T& b) {
    return std::string_view(a.str()) == std::string_view(b);
  }

private:
  shared_text_detail::Handle h_;
};

// An optional text, read like a std::optional<std::string>.
class SharedOptText {
public:
  SharedOptText() = default;
  SharedOptText(std::nullopt_t) {}
  SharedOptText(const char* text) : h_(std::string(text)) {}
  SharedOptText(std::string text) : h_(std::move(text)) {}
  SharedOptText(const std::optional<std::string>& text) {
    if (text) h_ = shared_text_detail::Handle(*text);
  }

  bool has_value() const { return h_.has(); }
  explicit operator bool() const { return h_.has(); }
  const std::string& operator*() const { return h_.get(); }
  const std::string* operator->() const { return &h_.get(); }
  void reset() { h_ = shared_text_detail::Handle(); }
  std::optional<std::string> optional() const {
    return h_.has() ? std::optional<std::string>(h_.get()) : std::nullopt;
  }
  const void* identity() const { return h_.identity(); }

  friend bool operator==(const SharedOptText& a, const SharedOptText& b) {
    return a.has_value() == b.has_value() && a.h_.same_text(b.h_);
  }
  friend bool operator==(const SharedOptText& a, std::nullopt_t) { return !a.has_value(); }
  template <shared_text_detail::TextLike T>
  friend bool operator==(const SharedOptText& a, const T& b) {
    return a.has_value() && std::string_view(*a) == std::string_view(b);
  }

private:
  shared_text_detail::Handle h_;
};

}  // namespace tavik::compile
