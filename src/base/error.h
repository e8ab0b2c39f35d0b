// Error values shared by every module.
//
// An Error carries its full text, an optional cause (the error it wraps) and an optional
// typed payload (for instance the HTTP status of a failed exchange). Wrapping keeps the
// cause retrievable, so callers can ask "was this ultimately an HTTP 401?" without parsing
// text. Operations return Result<T> (std::expected); no exception crosses a module boundary.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace orvalo {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error with a typed payload that find<T>() can recover through any wrapping.
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<std::any>(std::move(payload));
    return e;
  }

  // An error whose text is given whole (already holding the cause's text where the
  // format wants it), and which keeps `cause` retrievable.
  static Error Wrapped(std::string full_text, Error cause) {
    Error e(std::move(full_text));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // `cause` with the same text and a payload of its own added (its own payloads stay
  // retrievable below the new one).
  template <class T>
  static Error Tagged(Error cause, T payload) {
    std::string text = cause.text();
    Error e = Wrapped(std::move(text), std::move(cause));
    e.payload_ = std::make_shared<std::any>(std::move(payload));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The payload of type T of this error or of the nearest cause that has one.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

  // True when this error or one of its causes has exactly the given text.
  bool Is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->text_ == target.text_) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
};

// "msg: <cause text>", with the cause kept.
inline Error Wrap(const std::string& msg, Error cause) {
  std::string text = msg + ": " + cause.text();
  return Error::Wrapped(std::move(text), std::move(cause));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline Status Ok() { return {}; }

}  // namespace orvalo
