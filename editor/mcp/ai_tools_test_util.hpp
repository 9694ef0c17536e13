#pragma once
// Test helper: stand-in AI-tool launchers in a test folder, and PATH and
// XDG_DATA_HOME pointing at chosen folders of it for the helper's life. A
// stand-in writes its arguments, one a line, to "<launcher>.args". Tests only.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavik::stage_project::mcp_testing {

class Launchers {
public:
  explicit Launchers(const std::filesystem::path& root) : base_(root / "launchers") {
    for (const char* name : {"PATH", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (base_ / "no-data").c_str(), 1);
  }
  ~Launchers() {
    const char* names[] = {"PATH", "XDG_DATA_HOME"};
    for (std::size_t i = 0; i < 2; ++i) {
      if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
      else ::unsetenv(names[i]);
    }
  }
  Launchers(const Launchers&) = delete;
  Launchers& operator=(const Launchers&) = delete;

  std::filesystem::path dir(const std::string& name) const { return base_ / name; }

  // A launcher that can be run.
  void add(const std::string& folder, const std::string& name) {
    write(folder, name,
          "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n/bin/mv \"$0.args.tmp\" \"$0.args\"\n", 0755);
  }
  // A file of that name that cannot be run.
  void add_plain(const std::string& folder, const std::string& name) { write(folder, name, "text\n", 0644); }

  void set_path(std::initializer_list<std::string> folders) {
    std::string path;
    for (const auto& f : folders) path += (path.empty() ? "" : ":") + dir(f).string();
    ::setenv("PATH", path.c_str(), 1);
  }

  // The arguments a started stand-in wrote (waits up to a minute), then
  // forgets them; "(not started)" when it never ran.
  std::string wait_args(const std::string& folder, const std::string& name) {
    std::filesystem::path file = dir(folder) / (name + ".args");
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      if (std::filesystem::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::filesystem::remove(file, ec);
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "(not started)";
  }

private:
  void write(const std::string& folder, const std::string& name, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(dir(folder));
    std::filesystem::path p = dir(folder) / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }

  std::filesystem::path base_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace tavik::stage_project::mcp_testing
