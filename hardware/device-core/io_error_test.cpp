/*
 * Pins the exact text of the error kinds, since callers and other tests compare against it, and
 * checks that displayed errors can be nested.
 */
#include "hardware/device-core/io_error.hpp"

#include <gtest/gtest.h>

namespace tavik::io {
namespace {

TEST(IoError, DisplayTexts) {
  struct Case {
    IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {IoErrorKind::PortBusy, "串口被占用：x"},   {IoErrorKind::NoPermission, "串口无权限：x"},
      {IoErrorKind::OpenFailed, "打开失败：x"},   {IoErrorKind::ReadWrite, "读写失败：x"},
      {IoErrorKind::Timeout, "超时"},             {IoErrorKind::Protocol, "协议错误：x"},
      {IoErrorKind::NoModuleId, "读不到模块 ID（E_MODULE_ID）"},
      {IoErrorKind::NoSuchDevice, "未知设备：x"}, {IoErrorKind::NoSuchChannel, "未知通道：x"},
      {IoErrorKind::DeviceOffline, "设备离线：x"}, {IoErrorKind::Unsupported, "未支持：x"},
  };
  // The detail "x" is passed for Timeout and NoModuleId too, which shows that their fixed texts
  // leave it out.
  for (const auto& c : cases) EXPECT_EQ(IoError(c.kind, "x").display(), c.text);
  // A carried text that is itself a displayed error shows both.
  EXPECT_EQ(IoError(IoErrorKind::OpenFailed, IoError(IoErrorKind::Timeout).display()).display(), "打开失败：超时");
}

}  // namespace
}  // namespace tavik::io
