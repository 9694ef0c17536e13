#pragma once
// Errors carry the user-facing message text. A context message can be put
// around a lower error, which is kept as its cause. The text is produced only
// where an operation meets its caller (a command, the qvx tool). A caller
// that acts on what went wrong asks the error's kind, never its wording.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tavik {

// What an error means to a caller that decides by it.
enum class ErrorKind {
  general,
  // A path leads out of the project, or through a link or a non-folder in
  // it ("路径越界…").
  outside_project,
  // The version a publish is recording is no longer free: another publish
  // took it, or the versions changed while the publish ran.
  version_changed,
  // npm install could not be started; the cause says why.
  npm_install_failed,
  // A stored resource's file name is not one the media folder takes.
  bad_resource_name,
  // The disk is full where something was being written: a database
  // ("磁盘满了…"), or a file of the atomic writer ("写临时文件失败：…").
  disk_full,
  // Another connection (another program) kept the database locked past the
  // busy time-out: nothing was written by the statement that met it.
  database_busy,
  // A folder this process had just made was exchanged for a link or another
  // folder before it was reached again: nothing went through it elsewhere.
  folder_replaced,
};

class Error : public std::exception {
public:
  Error() = default;
  explicit Error(std::string message);
  Error(ErrorKind kind, std::string message);
  // A context message around `cause`; the kind is the context's own.
  Error(std::string context, const Error& cause);
  Error(ErrorKind kind, std::string context, const Error& cause);

  // The outermost message alone.
  const std::string& message() const noexcept { return message_; }
  // What the outermost error means.
  ErrorKind kind() const noexcept { return kind_; }
  // The lower error this one wraps, or null.
  const Error* cause() const noexcept { return cause_.get(); }
  // The message followed by each cause, joined with "：".
  std::string chain_text() const;
  const char* what() const noexcept override { return message_.c_str(); }

  // Wraps this error in a context message.
  Error context(std::string ctx) const { return Error(std::move(ctx), *this); }

private:
  std::string message_;
  std::shared_ptr<Error> cause_;
  ErrorKind kind_ = ErrorKind::general;
};

// Turns any caught exception into its message text (command boundary).
std::string error_text(const std::exception& e);
// The kind of any caught exception: general for one that is no Error.
ErrorKind error_kind(const std::exception& e) noexcept;

// A value or an error, for operations whose failure is an ordinary outcome.
template <class T>
class Result {
public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(std::move(v_));
  }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }

private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}
  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (e_) throw *e_;
  }
  const Error& error() const { return *e_; }

private:
  std::optional<Error> e_;
};

}  // namespace tavik
