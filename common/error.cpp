#include "common/error.hpp"

namespace tavik {

std::string Error::chain_text() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += "：";
    out += c->message();
  }
  return out;
}

std::string error_text(const std::exception& e) {
  if (auto* te = dynamic_cast<const Error*>(&e)) return te->chain_text();
  return e.what();
}

}  // namespace tavik
