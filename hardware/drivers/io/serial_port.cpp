// Kernel termios2 is used so any baud rate can be set; <termios.h> must not be
// included in this file.
#include "hardware/drivers/io/serial_port.hpp"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace tavik::driver {

namespace fs = std::filesystem;
using io::IoErrorKind;

namespace {

// The text is copied into a string at once, because strerror may reuse its buffer.
std::string sys_text(int err) { return std::strerror(err); }

IoError rw_error(int err) { return IoError(IoErrorKind::ReadWrite, sys_text(err)); }

}  // namespace

// Takes the lock before touching any setting, so a port in use elsewhere keeps its configuration.
// Each failure after the open goes through fail(), which closes the descriptor and returns the
// system's text with a null port.
SerialPort::Opened SerialPort::open(const std::string& name, std::uint32_t baud, runtime::CancelFlag cancel) {
  // O_NONBLOCK keeps the open from waiting for a carrier and makes write() return EAGAIN on a full
  // line, which write_all relies on. O_NOCTTY stops the port from becoming the controlling
  // terminal.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {nullptr, sys_text(errno)};
  // The error number is passed in, and so read before close(), which could overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    return Opened{nullptr, sys_text(err)};
  };
  // Exclusive use: TIOCEXCL refuses later opens (except root's); the lock
  // refuses them for every user, this process included.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    // A held lock is reported as EBUSY because classify_open_failure looks for "busy" in the text;
    // the EWOULDBLOCK text does not contain it.
    return fail(err == EWOULDBLOCK ? EBUSY : err);
  }
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return fail(errno);
  // Received bytes must pass unchanged. ISTRIP would cut the top bit, PARMRK would double the FF
  // that begins a frame, and IXON would swallow bytes that equal the flow-control characters.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY);
  // Output processing could turn a 0x0A byte into CR LF, and 0x0A is the length byte of an output
  // command.
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // ICANON would hold input back until a line end, and ECHO would send the module's bytes back to
  // it.
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Both rate fields, output and input, are cleared first, because BOTHER is then OR-ed in and
  // leftover bits would select something else. BOTHER makes the kernel take the numeric speeds set
  // below.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  // With both at 0 a read returns at once with what is there; the waiting is done by poll() in
  // read_timeout.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return fail(errno);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  // The constructor is private, so std::make_unique cannot be used here.
  return {std::unique_ptr<SerialPort>(new SerialPort(fd, std::move(cancel))), {}};
}

// The exclusive mark belongs to the terminal, not to this descriptor, so it is taken off by hand;
// the lock goes with the descriptor.
SerialPort::~SerialPort() {
  ::ioctl(fd_, TCFLSH, TCOFLUSH);  // closing never waits on output that cannot drain
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

bool SerialPort::raise_control_lines() {
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  bool ok = ::ioctl(fd_, TIOCMBIS, &dtr) == 0;
  // The ioctl stands left of && so that request-to-send is raised even when the first call failed.
  ok = ::ioctl(fd_, TIOCMBIS, &rts) == 0 && ok;
  return ok;
}

// Success means the kernel has accepted the bytes, not that they have left the line. After an
// error, part of them may already be on their way. There is no overall time limit: short of a
// system error, the cancel flag is what ends a wait on a line that never drains.
IoResult<> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (cancelled()) return rw_error(ECANCELED);
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return rw_error(errno);
    // The line is full: wait for room in short slices so a cancel is seen.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 20) < 0 && errno != EINTR) return rw_error(errno);
  }
  return {};
}

// Zero bytes means nothing arrived in time; an interrupted wait counts the same, so callers simply
// read again.
IoResult<std::size_t> SerialPort::read_timeout(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // Clamped while still unsigned: a huge value cast to int could turn negative, which poll() takes
  // as waiting forever. A timeout of 0 becomes 1 ms.
  int timeout = static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(timeout_ms, 1), 60000));
  int r = ::poll(&p, 1, timeout);
  if (r < 0) return errno == EINTR ? IoResult<std::size_t>(std::size_t{0}) : IoResult<std::size_t>(rw_error(errno));
  if (r == 0) return std::size_t{0};
  ssize_t n = ::read(fd_, buffer, capacity);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    return rw_error(errno);
  }
  // An unplugged adapter reports a hang-up and reads as zero bytes. Without this it would look
  // like a quiet line, and poll() would return at once on every call.
  if (n == 0 && (p.revents & (POLLHUP | POLLERR))) return rw_error(EIO);
  return static_cast<std::size_t>(n);
}

void SerialPort::clear_buffers() {
  // Let what was written (the all-off frames of a stop) leave the line first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int queued = 0;
  // Once cancel is set, or the queue length cannot be read, it goes straight to the flush and
  // drops what is still queued.
  while (!cancelled() && std::chrono::steady_clock::now() < until && ::ioctl(fd_, TIOCOUTQ, &queued) == 0 &&
         queued > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::ioctl(fd_, TCFLSH, TCIOFLUSH);
}

// ------------------------------------------------------------------ listing

namespace {

// First line without trailing blanks. A missing file gives an empty string, which the listing
// treats as an absent attribute.
std::string read_line(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  if (!f || !std::getline(f, s)) return {};
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Uppercases the whole string, whatever its length.
std::string upper4(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// udev escapes bytes as \xNN in the *_ENC properties.
std::string udev_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "USB\x20Serial" becomes "USB Serial". An escape cut short or without two hex digits is
    // copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads the record of a character device, such as "c188:0" for number "188:0". A record that
// cannot be opened gives an empty map.
std::map<std::string, std::string> udev_properties(const fs::path& udev_dir, const std::string& devnum) {
  std::map<std::string, std::string> props;
  if (devnum.empty()) return props;
  std::ifstream f(udev_dir / ("c" + devnum));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("E:", 0) != 0) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // In "E:ID_BUS=usb" the '=' is at index 8, so the key is the 6 characters from index 2. The
    // split is at the first '=', so a value may contain more of them.
    props[line.substr(2, eq - 2)] = line.substr(eq + 1);
  }
  return props;
}

// The order of the keys is the order of preference; empty values are passed over.
std::string first_of(const std::map<std::string, std::string>& props, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = props.find(k);
    if (it != props.end() && !it->second.empty())
      return std::string(k).ends_with("_ENC") ? udev_decode(it->second) : it->second;
  }
  return {};
}

}  // namespace

std::vector<PortCandidate> list_ports_in(const fs::path& sysfs_root, const fs::path& udev_data_dir) {
  std::vector<PortCandidate> out;
  std::error_code ec;
  const fs::path class_dir = sysfs_root / "class" / "tty";
  // Made canonical because the device paths below are, and the climb to the parents compares
  // against it.
  const fs::path root = fs::weakly_canonical(sysfs_root, ec);
  for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    // Kept apart from ec, which controls the loop: trouble with one entry must not end the
    // listing.
    std::error_code e2;
    if (!fs::exists(entry / "device", e2)) continue;  // virtual consoles and ptys
    const fs::path dev = fs::canonical(entry / "device", e2);
    if (e2) continue;
    // A subsystem that cannot be resolved gives an empty name, so the port stays in the list.
    const std::string subsystem = fs::canonical(dev / "subsystem", e2).filename().string();
    // Unused legacy UART slots are registered as platform devices.
    if (name.rfind("ttyS", 0) == 0 && subsystem == "platform") continue;

    PortCandidate c;
    c.name = "/dev/" + name;
    std::string vid, pid, maker, product;
    // The USB IDs sit on a folder above the tty's own device, so climb until the nearest parent
    // that has both. The root is its own parent, which ends the climb at the latest there.
    for (fs::path p = dev; !p.empty() && p != root && p != p.parent_path(); p = p.parent_path()) {
      if (fs::exists(p / "idVendor", e2) && fs::exists(p / "idProduct", e2)) {
        vid = read_line(p / "idVendor");
        pid = read_line(p / "idProduct");
        maker = read_line(p / "manufacturer");
        product = read_line(p / "product");
        break;
      }
    }
    const auto props = udev_properties(udev_data_dir, read_line(entry / "dev"));
    // Falls back on the udev record when sysfs showed no vendor ID, but only for a device udev
    // places on the USB bus.
    if (vid.empty() && first_of(props, {"ID_BUS"}) == "usb") {
      vid = first_of(props, {"ID_VENDOR_ID"});
      pid = first_of(props, {"ID_MODEL_ID"});
    }
    if (!vid.empty() && !pid.empty()) {
      if (maker.empty()) maker = first_of(props, {"ID_VENDOR_ENC", "ID_VENDOR_FROM_DATABASE", "ID_VENDOR"});
      if (product.empty()) product = first_of(props, {"ID_MODEL_ENC", "ID_MODEL_FROM_DATABASE", "ID_MODEL"});
      c.vid_pid = upper4(vid) + ":" + upper4(pid);
      c.description = !product.empty() ? product : !maker.empty() ? maker : c.name;
    } else {
      c.vid_pid = ":";
      c.description = c.name;
    }
    out.push_back(std::move(c));
  }
  // Directory order is not fixed; sorting also makes the first keyword match in resolve_port
  // repeatable. The order is by text, so ttyUSB10 comes before ttyUSB2.
  std::sort(out.begin(), out.end(), [](const PortCandidate& a, const PortCandidate& b) { return a.name < b.name; });
  return out;
}

std::vector<PortCandidate> list_ports() { return list_ports_in("/sys", "/run/udev/data"); }

}  // namespace tavik::driver
