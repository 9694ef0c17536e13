/*
 * Builds errors that own a copy of the error they wrap, and flattens such a chain into one text,
 * "outer：inner：innermost".
 */
#include "common/error.hpp"

namespace tavik {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

// make_shared copies `cause`, so a wrapped error outlives the catch block it came from; the copy
// shares the deeper causes.
Error::Error(std::string context, const Error& cause)
    : message_(std::move(context)), cause_(std::make_shared<Error>(cause)) {}

Error::Error(ErrorKind kind, std::string context, const Error& cause)
    : message_(std::move(context)), cause_(std::make_shared<Error>(cause)), kind_(kind) {}

std::string Error::chain_text() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += "：";
    out += c->message();
  }
  return out;
}

std::string error_text(const std::exception& e) {
  // An exception of another type has no chain, so its what() is the whole text.
  if (auto* te = dynamic_cast<const Error*>(&e)) return te->chain_text();
  return e.what();
}

ErrorKind error_kind(const std::exception& e) noexcept {
  if (auto* te = dynamic_cast<const Error*>(&e)) return te->kind();
  return ErrorKind::general;
}

}  // namespace tavik
