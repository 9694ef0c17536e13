/*
 * Builds the displayed text of an I/O error from its kind and, for most kinds, the carried detail.
 */
#include "hardware/device-core/io_error.hpp"

namespace tavik::io {

// Timeout and NoModuleId ignore the detail. The return after the switch is reached only by a value
// outside the enumerators.
std::string IoError::display() const {
  switch (kind_) {
    case IoErrorKind::PortBusy: return "串口被占用：" + detail_;
    case IoErrorKind::NoPermission: return "串口无权限：" + detail_;
    case IoErrorKind::OpenFailed: return "打开失败：" + detail_;
    case IoErrorKind::ReadWrite: return "读写失败：" + detail_;
    case IoErrorKind::Timeout: return "超时";
    case IoErrorKind::Protocol: return "协议错误：" + detail_;
    case IoErrorKind::NoModuleId: return "读不到模块 ID（E_MODULE_ID）";
    case IoErrorKind::NoSuchDevice: return "未知设备：" + detail_;
    case IoErrorKind::NoSuchChannel: return "未知通道：" + detail_;
    case IoErrorKind::DeviceOffline: return "设备离线：" + detail_;
    case IoErrorKind::Unsupported: return "未支持：" + detail_;
  }
  return detail_;
}

}  // namespace tavik::io
