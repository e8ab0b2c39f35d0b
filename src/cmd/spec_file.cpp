#include "cmd/spec_file.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "base/fs_util.h"
#include "cmd/cli_support.h"
#include "cmd/summary.h"
#include "models/record.h"
#include "models/run_config.h"

namespace orvalo {
namespace {

// A spec file is a short hand-written document; anything bigger is a mistake.
constexpr std::streamsize kMaxSpecBytes = 1 << 20;

// The options the option parser would insist on without a spec file, in its order.
constexpr std::array<std::string_view, 5> kRequiredOptions = {"resource", "image", "command",
                                                              "dataset", "task_output"};

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF): the option texts become JSON, which holds only such text.
bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Walks a YAML document along a record's declared fields, refusing unknown keys and values
// of the wrong type, and builds the JSON the option would hold.
class SpecWalker {
 public:
  explicit SpecWalker(std::string name) : name_(std::move(name)) {}

  Error At(const YAML::Node& n, const std::string& message) const {
    const YAML::Mark m = n.Mark();
    if (m.line < 0) return Error(fmt::format("spec file {}: {}", name_, message));
    return Error(fmt::format("spec file {}, line {}: {}", name_, m.line + 1, message));
  }

  template <class T>
  Result<Json> Convert(const YAML::Node& n, const std::string& key) const {
    if (n.IsNull()) return Json(nullptr);
    if constexpr (kIsOptional<T>) {
      return Convert<typename T::value_type>(n, key);
    } else if constexpr (Record<T>) {
      if (!n.IsMap()) return Fail(At(n, fmt::format("\"{}\" must be a mapping", key)));
      Json out = Json::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        const std::string k = it->first.IsScalar() ? it->first.Scalar() : std::string();
        const std::string sub = key + "." + k;
        bool matched = false;
        Status st = Ok();
        auto visit = [&](const auto& f) {
          if (matched || !(k == f.key || KeyEqualFold(k, f.key))) return;
          matched = true;
          using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
          Result<Json> v = Convert<M>(it->second, sub);
          if (!v) {
            st = Fail(v.error());
            return;
          }
          out[f.key] = *std::move(v);
        };
        // An exact key wins over one that differs only in letter case.
        std::apply([&](const auto&... f) { ((k == f.key ? visit(f) : void()), ...); }, T::fields());
        std::apply([&](const auto&... f) { (visit(f), ...); }, T::fields());
        if (!st) return Fail(st.error());
        if (!matched) return Fail(At(it->first, fmt::format("unknown key \"{}\"", sub)));
      }
      return out;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!n.IsScalar()) return Fail(At(n, fmt::format("\"{}\" must be a text", key)));
      if (!IsValidUTF8(n.Scalar())) {
        return Fail(At(n, fmt::format("\"{}\" is not valid UTF-8 text", key)));
      }
      return Json(n.Scalar());
    } else if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, b)) {
        return Fail(At(n, fmt::format("\"{}\" must be true or false", key)));
      }
      return Json(b);
    } else if constexpr (kIsInteger<T>) {
      if (!n.IsScalar() || n.Tag() == "!") {
        return Fail(At(n, fmt::format("\"{}\" must be an integer", key)));
      }
      auto v =
          ParseInteger(n.Scalar(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!v) {
        return Fail(At(n, fmt::format("\"{}\" must be an integer ({}: {})", key, n.Scalar(),
                                      v.error().text())));
      }
      return Json(*v);
    } else if constexpr (kIsList<T>) {
      if (!n.IsSequence()) return Fail(At(n, fmt::format("\"{}\" must be a list", key)));
      Json out = Json::array();
      for (size_t i = 0; i < n.size(); i++) {
        Result<Json> v = Convert<typename T::value_type>(n[i], fmt::format("{}[{}]", key, i));
        if (!v) return Fail(v.error());
        out.push_back(*std::move(v));
      }
      return out;
    } else if constexpr (kIsStringMap<T>) {
      if (!n.IsMap()) return Fail(At(n, fmt::format("\"{}\" must be a mapping", key)));
      Json out = Json::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (!it->first.IsScalar())
          return Fail(At(it->first, fmt::format("\"{}\": a key must be a text", key)));
        if (!IsValidUTF8(it->first.Scalar())) {
          return Fail(At(it->first, fmt::format("\"{}\": a key is not valid UTF-8 text", key)));
        }
        Result<Json> v =
            Convert<typename T::mapped_type>(it->second, key + "." + it->first.Scalar());
        if (!v) return Fail(v.error());
        out[it->first.Scalar()] = *std::move(v);
      }
      return out;
    } else {
      static_assert(sizeof(T) == 0, "field type not supported in spec files");
    }
  }

 private:
  std::string name_;
};

Result<std::string> ReadSpecFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("spec file {}: {}", path, fsutil::ErrnoText(errno)));
  std::string text(static_cast<size_t>(kMaxSpecBytes) + 1, '\0');
  in.read(text.data(), kMaxSpecBytes + 1);
  if (in.bad()) return Fail(fmt::format("spec file {}: cannot be read", path));
  text.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<std::streamsize>(text.size()) > kMaxSpecBytes) {
    return Fail(fmt::format("spec file {}: larger than {} bytes", path, kMaxSpecBytes));
  }
  return text;
}

}  // namespace

void AddTrainExtraOptions(CLI::App& cmd, TrainOptions* o) {
  cmd.add_flag("--detach", o->detach,
               "submit the task, print its job set id and the attach command, and end");
  cmd.add_flag("--dry-run", o->dry_run,
               "check options, settings, login, cluster, repository, start file, dataset, "
               "model and output directory without creating anything, then end");
  AddReportOptions(cmd, &o->quiet, &o->summary_json);
  AddRunJsonOption(cmd, &o->json);
  CLI::App* app = &cmd;
  // The spec file's callback runs before the parser checks the required options, so with
  // a file they may come from it instead.
  cmd.add_option_function<std::string>(
         "--spec",
         [o, app](const std::string& path) {
           o->spec = path;
           for (CLI::Option* opt : app->get_options()) opt->required(false);
         },
         "read the run's option values from this YAML or JSON file; options on the command "
         "line take precedence")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cmd.final_callback([o, app] {
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->count() > 0 && !opt->get_lnames().empty()) o->given.insert(opt->get_lnames()[0]);
    }
  });
}

Result<TrainOptions> ParseSpecText(const std::string& text, const std::string& name) {
  SpecWalker walker(name);
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    if (e.mark.line >= 0) {
      return Fail(fmt::format("spec file {}, line {}: {}", name, e.mark.line + 1, e.msg));
    }
    return Fail(fmt::format("spec file {}: {}", name, e.msg));
  }
  if (doc.IsNull()) return Fail(fmt::format("spec file {}: holds no options", name));
  if (!doc.IsMap()) return Fail(walker.At(doc, "the document must be a mapping of option names"));

  TrainOptions out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
    const YAML::Node v = it->second;  // a copy: the iterator hands out a temporary
    Result<Json> json = Json(nullptr);
    std::string* text_target = nullptr;
    if (key == "code_config") {
      json = walker.Convert<CodeConfig>(v, key);
      text_target = &out.code_config;
    } else if (key == "resource") {
      json = walker.Convert<ResourceConfig>(v, key);
      text_target = &out.resource;
    } else if (key == "dataset") {
      json = walker.Convert<DataResourceConfig>(v, key);
      text_target = &out.dataset;
    } else if (key == "model_name") {
      json = walker.Convert<DataResourceConfig>(v, key);
      text_target = &out.model_name;
    } else if (key == "run_args") {
      json = walker.Convert<std::vector<std::string>>(v, key);
      text_target = &out.run_args;
    } else if (key == "image") {
      json = walker.Convert<int64_t>(v, key);
      if (json && !json->is_null()) out.image = json->get<int64_t>();
    } else if (key == "command" || key == "task_output" || key == "resource_type" ||
               key == "remote_log") {
      json = walker.Convert<std::string>(v, key);
      std::string* target = key == "command"         ? &out.command
                            : key == "task_output"   ? &out.task_output
                            : key == "resource_type" ? &out.resource_type
                                                     : &out.remote_log;
      if (json && !json->is_null()) *target = json->get<std::string>();
    } else {
      return Fail(walker.At(it->first, fmt::format("unknown key \"{}\"", key)));
    }
    if (!json) return Fail(json.error());
    if (json->is_null()) continue;  // "key:" with no value gives nothing
    if (text_target != nullptr) *text_target = json->dump();
    out.given.insert(key);
  }
  return out;
}

Result<TrainOptions> ApplySpecFile(const TrainOptions& opts) {
  if (opts.spec.empty()) return opts;
  auto text = ReadSpecFile(opts.spec);
  if (!text) return Fail(text.error());
  auto file = ParseSpecText(*text, opts.spec);
  if (!file) return Fail(file.error());

  TrainOptions merged = opts;
  auto take = [&](const char* name, auto member) {
    if (file->given.count(name) && !opts.given.count(name)) {
      merged.*member = (*file).*member;
      merged.given.insert(name);
    }
  };
  take("code_config", &TrainOptions::code_config);
  take("resource", &TrainOptions::resource);
  take("image", &TrainOptions::image);
  take("resource_type", &TrainOptions::resource_type);
  take("command", &TrainOptions::command);
  take("run_args", &TrainOptions::run_args);
  take("dataset", &TrainOptions::dataset);
  take("model_name", &TrainOptions::model_name);
  take("task_output", &TrainOptions::task_output);
  take("remote_log", &TrainOptions::remote_log);

  for (std::string_view name : kRequiredOptions) {
    if (!merged.given.count(std::string(name))) {
      return Fail(fmt::format("--{} is required (on the command line or in the --spec file {})",
                              name, opts.spec));
    }
  }
  return merged;
}

}  // namespace orvalo
