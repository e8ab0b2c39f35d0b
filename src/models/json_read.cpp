#include "models/json_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace orvalo {
namespace {

using Members = Json::object_t::Container;
using Elements = Json::array_t;

// What one allocation of `n` bytes takes from the heap: the allocator's header, rounded
// up to its 16-byte granule, never less than its smallest chunk.
constexpr uint64_t Chunk(uint64_t n) {
  return std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15});
}

// A text's own heap buffer, when it does not fit the small-string buffer.
uint64_t TextHeap(size_t length) { return length < 16 ? 0 : Chunk(length + 1); }

// The heap a container's buffer takes at `capacity` elements of `size` bytes.
uint64_t BufferHeap(size_t capacity, size_t size) {
  return capacity == 0 ? 0 : Chunk(uint64_t{capacity} * size);
}

// How often, in values read, the reader asks whether its context has ended.
constexpr unsigned kContextEvery = 4096;

enum class Stop { kNone, kDepth, kSize, kCanceled };

// What both passes share: the nesting limit, the context and why a pass stopped.
class Pass {
 public:
  explicit Pass(const JsonReadLimits& limits) : limits_(limits) {}

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

  Stop stop() const { return stop_; }
  const std::string& error() const { return error_; }

 protected:
  bool Deeper(size_t open) {
    if (static_cast<int>(open) < limits_.maxDepth) return true;
    stop_ = Stop::kDepth;
    return false;
  }

  bool Tick() {
    if (limits_.ctx == nullptr || ++ticks_ % kContextEvery != 0) return true;
    if (!limits_.ctx->Done()) return true;
    stop_ = Stop::kCanceled;
    return false;
  }

  const JsonReadLimits limits_;
  Stop stop_ = Stop::kNone;

 private:
  unsigned ticks_ = 0;
  std::string error_;
};

// The first pass under a size bound: counts the memory the value would take, from the
// sizes of the library's nodes and the growth of its containers, without building anything,
// and stops as soon as the count passes the bound. A text it refuses never costs more than
// its own bytes.
class Meter : public Pass {
 public:
  Meter(const JsonReadLimits& limits, size_t textBytes)
      : Pass(limits), bound_(limits.sizeFactor * textBytes + limits.sizeAllowance) {}

  bool null() { return Element(); }
  bool boolean(bool) { return Element(); }
  bool number_integer(Json::number_integer_t) { return Element(); }
  bool number_unsigned(Json::number_unsigned_t) { return Element(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Element(); }
  bool string(Json::string_t& v) {
    return Charge(Chunk(sizeof(Json::string_t)) + TextHeap(v.size())) && Element();
  }
  bool binary(Json::binary_t& v) {
    return Charge(Chunk(sizeof(Json::binary_t)) + BufferHeap(v.size(), 1)) && Element();
  }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool key(Json::string_t& k) {
    Level& level = levels_.back();
    if (!Grow(level.size, sizeof(Json::object_t::value_type))) return false;
    level.size++;
    level.key = std::move(k);
    return Charge(TextHeap(level.key.size()));
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  const std::string& where() const { return where_; }

 private:
  struct Level {
    bool object;
    size_t size = 0;
    std::string key;  // an object's last key
  };

  bool Open(bool object) {
    if (!Deeper(levels_.size()) || !Charge(Chunk(sizeof(Elements))) || !Element()) return false;
    levels_.push_back(Level{object, 0, {}});
    return true;
  }
  bool Close() {
    levels_.pop_back();
    return true;
  }

  // A value where the parser is: an object's member was counted with its key.
  bool Element() {
    if (!Tick()) return false;
    if (levels_.empty() || levels_.back().object) return true;
    Level& level = levels_.back();
    if (!Grow(level.size, sizeof(Json))) return false;
    level.size++;
    return true;
  }

  // A container's buffer doubles when it is full, that is at sizes 0, 1, 2, 4, 8 ...
  bool Grow(size_t size, size_t elementSize) {
    if ((size & (size - 1)) != 0) return true;
    return Charge(BufferHeap(size == 0 ? 1 : 2 * size, elementSize) -
                  BufferHeap(size, elementSize));
  }

  bool Charge(uint64_t bytes) {
    used_ += bytes;
    if (used_ <= bound_) return true;
    stop_ = Stop::kSize;
    where_ = Path();
    return false;
  }

  // Where the reader is, as keys and indexes: `items[3].name`; empty at the top.
  std::string Path() const {
    std::string path;
    for (const Level& level : levels_) {
      if (level.size == 0) break;
      if (level.object) {
        if (!path.empty()) path += '.';
        path += level.key;
      } else {
        path += fmt::format("[{}]", level.size - 1);
      }
    }
    return path;
  }

  const uint64_t bound_;
  uint64_t used_ = 0;
  std::vector<Level> levels_;
  std::string where_;
};

// Builds the value from the parser's events (nlohmann's SAX interface).
class Builder : public Pass {
 public:
  using Pass::Pass;

  bool null() { return Value(Json(nullptr)); }
  bool boolean(bool v) { return Value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Value(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Value(Json(v)); }
  bool string(Json::string_t& v) { return Value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Value(Json(std::move(v))); }

  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }

  // Members are appended as they come, without a search; Deduplicate() settles repeated
  // keys once the object is complete.
  bool key(Json::string_t& k) {
    stack_.back()->get_ref<Json::object_t&>().Members::emplace_back(std::move(k), nullptr);
    return true;
  }

  bool end_object() {
    Deduplicate(stack_.back()->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  Json& root() { return root_; }

 private:
  // Places a value where the parser is: the root, the next element of an array or the
  // value of an object's last key.
  Json* Place(Json&& v) {
    if (!Tick()) return nullptr;
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_object()) {
      Json& slot = top.get_ref<Json::object_t&>().back().second;
      slot = std::move(v);
      return &slot;
    }
    Elements& elements = top.get_ref<Elements&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }

  bool Value(Json&& v) { return Place(std::move(v)) != nullptr; }

  bool Open(Json&& container) {
    if (!Deeper(stack_.size())) return false;
    Json* placed = Place(std::move(container));
    if (placed == nullptr) return false;
    stack_.push_back(placed);
    return true;
  }

  // A key written more than once keeps its first place and its last value. Small objects
  // are compared pairwise, larger ones through their keys sorted once.
  static void Deduplicate(Members& members) {
    const size_t n = members.size();
    if (n < 2) return;
    // For each member, the member whose place it takes (itself when its key is new).
    std::vector<size_t> first;
    bool repeated = false;
    if (n <= 8) {
      for (size_t i = 1; i < n && !repeated; i++) {
        for (size_t j = 0; j < i; j++) {
          if (members[i].first == members[j].first) {
            repeated = true;
            break;
          }
        }
      }
      if (!repeated) return;
      first.resize(n);
      for (size_t i = 0; i < n; i++) {
        first[i] = i;
        for (size_t j = 0; j < i; j++) {
          if (members[i].first == members[j].first) {
            first[i] = first[j];
            break;
          }
        }
      }
    } else {
      std::vector<size_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return members[a].first < members[b].first; });
      first.resize(n);
      for (size_t k = 0; k < n; k++) {
        const size_t i = order[k];
        if (k > 0 && members[order[k - 1]].first == members[i].first) {
          first[i] = first[order[k - 1]];
          repeated = true;
        } else {
          first[i] = i;
        }
      }
      if (!repeated) return;
    }
    // Later values overwrite the first place's value, in the order they were written.
    for (size_t i = 0; i < n; i++) {
      if (first[i] != i) members[first[i]].second = std::move(members[i].second);
    }
    Members kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; i++) {
      if (first[i] == i) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
  }

  Json root_;
  std::vector<Json*> stack_;  // the containers open, outermost first
};

// The library's error text without its "[json.exception.parse_error.101] " tag.
std::string LibraryError(std::string msg) {
  if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != std::string::npos)
    msg = msg.substr(pos + 2);
  return "json: " + msg;
}

}  // namespace

JsonReadLimits RequestJsonLimits(const Context* ctx) {
  return JsonReadLimits{.maxDepth = kMaxJsonDepth,
                        .sizeFactor = kRequestJsonSizeFactor,
                        .sizeAllowance = kRequestJsonAllowance,
                        .ctx = ctx};
}

namespace {

template <class Sax>
bool Run(std::string_view text, Sax& sax, std::string* thrown) {
  try {
    return Json::sax_parse(text.data(), text.data() + text.size(), &sax);
  } catch (const Json::exception& e) {
    *thrown = e.what();
    return false;
  }
}

// Why a pass stopped, as the reader's error.
Error Refusal(const Pass& pass, const std::string& thrown, const JsonReadLimits& limits,
              std::string_view text, const std::string& where) {
  switch (pass.stop()) {
    case Stop::kDepth:
      return Error(fmt::format("json: nesting deeper than {} levels", limits.maxDepth));
    case Stop::kSize:
      return Error(fmt::format(
          "json: the value at {} would take more than {} bytes decoded ({} times the {} bytes "
          "of the text, plus {})",
          where.empty() ? std::string("the top") : where,
          limits.sizeFactor * text.size() + limits.sizeAllowance, limits.sizeFactor, text.size(),
          limits.sizeAllowance));
    case Stop::kCanceled:
      return limits.ctx->Err();
    case Stop::kNone:
      break;
  }
  return Error(LibraryError(thrown.empty() ? pass.error() : thrown));
}

}  // namespace

Result<Json> ReadJsonText(std::string_view text, const JsonReadLimits& limits) {
  std::string thrown;
  if (limits.sizeFactor > 0) {
    Meter meter(limits, text.size());
    if (!Run(text, meter, &thrown))
      return Fail(Refusal(meter, thrown, limits, text, meter.where()));
  }
  Builder builder(limits);
  if (!Run(text, builder, &thrown)) return Fail(Refusal(builder, thrown, limits, text, ""));
  return std::move(builder.root());
}

}  // namespace orvalo
