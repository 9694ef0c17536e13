#pragma once
// The one error type of the serial I/O layer. Each kind displays as a fixed
// text; most carry a detail text that stands in the place of "{}".
#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tavik::io {

enum class IoErrorKind : std::uint8_t {
  PortBusy,       // "串口被占用：{}"
  NoPermission,   // "串口无权限：{}"
  OpenFailed,     // "打开失败：{}"
  ReadWrite,      // "读写失败：{}"
  Timeout,        // "超时"
  Protocol,       // "协议错误：{}"
  NoModuleId,     // "读不到模块 ID（E_MODULE_ID）"
  NoSuchDevice,   // "未知设备：{}"
  NoSuchChannel,  // "未知通道：{}"
  DeviceOffline,  // "设备离线：{}"
  Unsupported,    // "未支持：{}"
};

class IoError {
public:
  IoError(IoErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  IoErrorKind kind() const noexcept { return kind_; }
  // The carried text (empty for Timeout and NoModuleId).
  const std::string& detail() const noexcept { return detail_; }
  // The text shown in log lines and to the front end.
  std::string display() const;
  // The same text as a thrown error of the system.
  Error to_error() const { return Error(display()); }

private:
  IoErrorKind kind_;
  std::string detail_;
};

// A value or an IoError; IoResult<> is success without a value.
template <class T = std::monostate>
class IoResult {
public:
  IoResult() requires std::is_same_v<T, std::monostate> : v_(std::monostate{}) {}
  IoResult(T value) : v_(std::move(value)) {}
  IoResult(IoError error) : v_(std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const T& value() const& {
    if (!ok()) throw std::get<1>(v_).to_error();
    return std::get<0>(v_);
  }
  T& value() & {
    if (!ok()) throw std::get<1>(v_).to_error();
    return std::get<0>(v_);
  }
  const IoError& error() const { return std::get<1>(v_); }

private:
  std::variant<T, IoError> v_;
};

}  // namespace tavik::io
