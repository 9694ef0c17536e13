#include "engine/engine/compile/files.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/compile.hpp"

namespace tavik::compile {

namespace fs = std::filesystem;

std::string join_master_files(const std::vector<fs::path>& files) {
  std::string joined;
  for (const auto& f : files) {
    std::string text;
    try {
      text = fsx::read_file(f);
      if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    } catch (const Error& e) {
      throw Error("读不到正本：" + text::to_valid_utf8_lossy(f.string()), e);
    }
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  return joined;
}

CompileReport compile_master_files(const std::vector<fs::path>& files, const std::string& writer, store::Pool& db,
                                   bool dry_run, bool strict_layers) {
  if (files.empty()) throw Error("没有可编译的正本文件");
  std::string joined = join_master_files(files);
  std::optional<fs::path> root;
  const fs::path& first = files.front();
  if (first.has_parent_path() && first.parent_path().has_parent_path())
    root = first.parent_path().parent_path();
  CompileOptions options;
  options.dry_run = dry_run;
  options.layers_required = strict_layers;
  return compile_masters(db, joined, root, writer, options);
}

}  // namespace tavik::compile
