// Piecewise reading of a stored frame model.
//
// The first pass follows the document's frame: the top object, its "tracks"
// list, each track object and its "keyframes" list. Every other value is
// found by its brackets and handed, with the keys around it, to the whole-
// document reader inside a small document of the same nesting, so that every
// value is read by the same rules, at the same depth, as a whole read reads
// it; what the frame itself holds (white space, punctuation, plain keys) is
// checked here, and anything else it could hold stops the piecewise reading.
#include "engine/engine/compile/frame_stream.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::compile {

namespace {

class TextInMemory final : public FrameText {
public:
  explicit TextInMemory(std::string_view text) : text_(text) {}
  std::size_t size() const override { return text_.size(); }
  void read(std::size_t offset, std::size_t n, char* out) override {
    if (offset > text_.size() || n > text_.size() - offset) throw Error("帧数据读取越界");
    std::copy_n(text_.data() + offset, n, out);
  }

private:
  std::string_view text_;
};

// The payload of one canvas_frames row through SQLite's incremental reading:
// the handle keeps a read of the database open, so the text does not change
// under it.
class StoredText final : public FrameText {
public:
  StoredText(store::Pool::Lease lease, sqlite3_blob* blob, std::string canvas_id)
      : lease_(std::move(lease)), blob_(blob), size_(static_cast<std::size_t>(sqlite3_blob_bytes(blob))),
        canvas_id_(std::move(canvas_id)) {}
  ~StoredText() override { sqlite3_blob_close(blob_); }
  std::size_t size() const override { return size_; }
  void read(std::size_t offset, std::size_t n, char* out) override {
    if (offset > size_ || n > size_ - offset) throw Error("帧数据读取越界");
    while (n > 0) {
      const int piece = static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30));
      const int rc = sqlite3_blob_read(blob_, out, piece, static_cast<int>(offset));
      if (rc != SQLITE_OK) throw Error(fmt::format("关卡 {} 的帧数据读取失败：{}", canvas_id_, sqlite3_errstr(rc)));
      out += piece;
      offset += static_cast<std::size_t>(piece);
      n -= static_cast<std::size_t>(piece);
    }
  }

private:
  store::Pool::Lease lease_;
  sqlite3_blob* blob_;
  std::size_t size_;
  std::string canvas_id_;
};

// A byte range of the text.
struct Span {
  std::size_t at = 0;
  std::size_t size = 0;
};

std::string text_of(FrameText& text, Span s) {
  std::string out(s.size, '\0');
  if (s.size) text.read(s.at, s.size, out.data());
  return out;
}

// Reads `doc` (a small document built around pieces of the text) whole; any
// refusal stops the piecewise reading.
FlashState read_piece(const std::string& doc) {
  if (!text::is_valid_utf8(doc)) throw NotStreamed{};
  try {
    return read_flash_state(doc);
  } catch (const Error&) {
    throw NotStreamed{};
  }
}

// The opening and closing of the small document that holds one keyframe at
// the depth a keyframe has in the whole document.
constexpr std::string_view kKeyOpen = R"({"tracks":[{"keyframes":[)";
constexpr std::string_view kKeyClose = "]}]}";

// The small document of the keyframe at `s`, in `doc`.
void keyframe_document(FrameText& text, Span s, std::string& doc) {
  doc.clear();
  doc.reserve(kKeyOpen.size() + s.size + kKeyClose.size());
  doc += kKeyOpen;
  const std::size_t at = doc.size();
  doc.resize(at + s.size);
  if (s.size) text.read(s.at, s.size, doc.data() + at);
  doc += kKeyClose;
}

Keyframe read_keyframe(FrameText& text, Span s) {
  std::string doc;
  keyframe_document(text, s, doc);
  FlashState one = read_piece(doc);
  if (one.tracks.size() != 1 || one.tracks[0].keyframes.size() != 1) throw NotStreamed{};
  return std::move(one.tracks[0].keyframes[0]);
}

// Checks that the keyframe at `s` is one JSON value, at its depth in the
// document, without building it; `doc` is room for its small document. The
// strict reader takes no text the generic reader refuses (it is the
// stricter of the two: numbers out of range, for one), so a document whose
// every piece it takes is one the generic whole read takes.
void check_keyframe(FrameText& text, Span s, std::string& doc) {
  keyframe_document(text, s, doc);
  try {
    tavik::json::Reader r(doc);
    r.skip();
    r.finish();
  } catch (const Error&) {
    throw NotStreamed{};
  }
}

// Reads the frame of the document through a window of the text.
class FrameScanner {
public:
  explicit FrameScanner(FrameText& text) : text_(text), size_(text.size()) {}

  int peek() {
    if (pos_ >= size_) return -1;
    if (pos_ < window_at_ || pos_ >= window_at_ + window_.size()) fill();
    return static_cast<unsigned char>(window_[pos_ - window_at_]);
  }
  int next() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  void expect(char c) {
    if (next() != static_cast<unsigned char>(c)) throw NotStreamed{};
  }
  void white() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos_;
  }
  bool at_end() { return peek() < 0; }
  std::size_t pos() const { return pos_; }

  // A key: plain printable ASCII without escapes, as written (with quotes).
  std::string key() {
    const std::size_t at = pos_;
    expect('"');
    for (;;) {
      const int c = next();
      if (c == '"') break;
      if (c < 0x20 || c >= 0x7f || c == '\\') throw NotStreamed{};
    }
    return text_of(text_, Span{at, pos_ - at});
  }

  // The range of the value that starts here, found by its quotes and
  // brackets (whether it is well formed is the reader's to say).
  Span value() {
    const std::size_t at = pos_;
    const int first = peek();
    if (first == '"') {
      skip_string();
    } else if (first == '{' || first == '[') {
      std::size_t depth = 0;
      for (;;) {
        const int c = peek();
        if (c < 0) throw NotStreamed{};
        if (c == '"') {
          skip_string();
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) break;
      }
    } else {
      for (int c = peek(); c >= 0 && c != ',' && c != '}' && c != ']' && c != ' ' && c != '\t' && c != '\n' &&
                           c != '\r';
           c = peek())
        ++pos_;
    }
    if (pos_ == at) throw NotStreamed{};
    return Span{at, pos_ - at};
  }

private:
  void skip_string() {
    expect('"');
    for (;;) {
      const int c = next();
      if (c < 0) throw NotStreamed{};
      if (c == '"') return;
      if (c == '\\' && next() < 0) throw NotStreamed{};
    }
  }
  void fill() {
    constexpr std::size_t kWindow = std::size_t{1} << 20;
    window_at_ = pos_;
    window_.resize(std::min(kWindow, size_ - pos_));
    text_.read(window_at_, window_.size(), window_.data());
  }

  FrameText& text_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t window_at_ = 0;
  std::string window_;
};

// Loads keyframe objects from the text by their ranges.
class SpanLoader final : public KeyframeLoader {
public:
  SpanLoader(FrameText& text, FlashState& model, std::vector<std::vector<Span>> spans)
      : text_(text), spans_(std::move(spans)) {
    for (std::size_t t = 0; t < model.tracks.size(); ++t)
      for (std::size_t k = 0; k < model.tracks[t].keyframes.size(); ++k) {
        Keyframe& key = model.tracks[t].keyframes[k];
        where_.emplace(&key, Where{&key, spans_[t][k]});
      }
  }
  void load(const Keyframe& key) override {
    const Where& w = find(key);
    Keyframe full;
    try {
      full = read_keyframe(text_, w.span);
    } catch (const NotStreamed&) {
      throw Error("帧数据在读取中途变了");
    }
    w.key->objects = std::move(full.objects);
  }
  void unload(const Keyframe& key) override { std::vector<SceneObject>().swap(find(key).key->objects); }

private:
  struct Where {
    Keyframe* key;
    Span span;
  };
  const Where& find(const Keyframe& key) const {
    auto it = where_.find(&key);
    if (it == where_.end()) throw Error("帧数据里没有这个关键帧");
    return it->second;
  }

  FrameText& text_;
  std::vector<std::vector<Span>> spans_;
  std::unordered_map<const Keyframe*, Where> where_;
};

// Appends `"key":value` to a small document's members.
void add_member(std::string& members, const std::string& key, FrameText& text, Span value) {
  if (!members.empty()) members += ',';
  members += key;
  members += ':';
  members += text_of(text, value);
}

}  // namespace

std::unique_ptr<FrameText> text_in_memory(std::string_view text) { return std::make_unique<TextInMemory>(text); }

std::string text_of(FrameText& text, TextRange range) { return text_of(text, Span{range.at, range.size}); }

std::unique_ptr<FrameText> stored_frame_text(store::Pool& pool, const std::string& canvas_id, bool& found) {
  found = false;
  auto lease = pool.acquire();
  std::int64_t row = 0;
  {
    auto st = lease->prepare("SELECT rowid AS r, typeof(payload) AS t FROM canvas_frames WHERE canvas_id = ?");
    st.bind(1, canvas_id);
    if (!st.step()) return nullptr;
    found = true;
    if (st.text("t") != std::optional<std::string>("text")) throw NotStreamed{};
    const auto r = st.integer("r");
    if (!r) throw NotStreamed{};
    row = *r;
  }
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(lease->raw(), "main", "canvas_frames", "payload", row, 0, &blob) != SQLITE_OK) {
    if (blob) sqlite3_blob_close(blob);
    throw NotStreamed{};
  }
  return std::make_unique<StoredText>(std::move(lease), blob, canvas_id);
}

namespace {

// The first pass; `keyframes` tells whether the keyframes are read (without
// their objects) or only checked.
StreamedModel first_pass(FrameText& text, bool keyframes) {
  FrameScanner s(text);
  std::string checked;  // room for a checked keyframe's small document
  std::string members;  // the top object's members other than "tracks"
  std::vector<LayerTrack> tracks;
  std::vector<std::vector<Span>> spans;
  std::vector<TextRange> track_texts;
  std::optional<TextRange> layers_text;
  bool seen_tracks = false;

  // One track object: its keyframes read here, its other members by the
  // reader in a small document.
  const auto track = [&] {
    std::string own;
    LayerTrack t;
    std::vector<Span> key_spans;
    bool seen_keys = false;
    const std::size_t at = s.pos();
    s.expect('{');
    s.white();
    if (s.peek() == '}') s.next();
    else
      for (;;) {
        s.white();
        const std::string key = s.key();
        s.white();
        s.expect(':');
        s.white();
        if (key == R"("keyframes")") {
          if (seen_keys) throw NotStreamed{};
          seen_keys = true;
          s.expect('[');
          s.white();
          if (s.peek() == ']') s.next();
          else
            for (;;) {
              s.white();
              const Span v = s.value();
              if (keyframes) {
                Keyframe k = read_keyframe(text, v);
                std::vector<SceneObject>().swap(k.objects);
                t.keyframes.push_back(std::move(k));
                key_spans.push_back(v);
              } else {
                check_keyframe(text, v, checked);
              }
              s.white();
              const int c = s.next();
              if (c == ']') break;
              if (c != ',') throw NotStreamed{};
            }
        } else {
          add_member(own, key, text, s.value());
        }
        s.white();
        const int c = s.next();
        if (c == '}') break;
        if (c != ',') throw NotStreamed{};
      }
    FlashState rest = read_piece(R"({"tracks":[{)" + own + "}]}");
    if (rest.tracks.size() != 1) throw NotStreamed{};
    t.layer_id = std::move(rest.tracks[0].layer_id);
    t.end_frame = rest.tracks[0].end_frame;
    tracks.push_back(std::move(t));
    spans.push_back(std::move(key_spans));
    track_texts.push_back(TextRange{at, s.pos() - at});
  };

  s.white();
  s.expect('{');
  s.white();
  if (s.peek() == '}') s.next();
  else
    for (;;) {
      s.white();
      const std::string key = s.key();
      s.white();
      s.expect(':');
      s.white();
      if (key == R"("tracks")") {
        if (seen_tracks) throw NotStreamed{};
        seen_tracks = true;
        s.expect('[');
        s.white();
        if (s.peek() == ']') s.next();
        else
          for (;;) {
            s.white();
            track();
            s.white();
            const int c = s.next();
            if (c == ']') break;
            if (c != ',') throw NotStreamed{};
          }
      } else {
        const Span v = s.value();
        if (key == R"("layers")") layers_text = TextRange{v.at, v.size};
        add_member(members, key, text, v);
      }
      s.white();
      const int c = s.next();
      if (c == '}') break;
      if (c != ',') throw NotStreamed{};
    }
  s.white();
  if (!s.at_end()) throw NotStreamed{};

  StreamedModel out;
  out.model = read_piece("{" + members + "}");
  out.model.tracks = std::move(tracks);
  if (keyframes) out.loader = std::make_unique<SpanLoader>(text, out.model, std::move(spans));
  out.layers_text = layers_text;
  out.track_texts = std::move(track_texts);
  return out;
}

}  // namespace

StreamedModel stream_frame_model(FrameText& text) { return first_pass(text, true); }

StreamedModel stream_frame_layers(FrameText& text) { return first_pass(text, false); }

}  // namespace tavik::compile
