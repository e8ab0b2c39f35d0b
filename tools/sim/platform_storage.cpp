// The storage service of the simulated platform: presigned addresses, multipart uploads into
// packages kept on disk, and downloads of a package as an archive.
#include <fmt/format.h>

#include <algorithm>
#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/http_field_parsers/content-type.hpp>
#include <restinio/helpers/multipart_body.hpp>
#include <set>
#include <system_error>

#include "archive_writer.h"
#include "platform_state.h"
#include "base/sha256.h"
#include "shape.h"

namespace orvalo::sim {

namespace fs = std::filesystem;
using namespace platform_internal;

namespace {

// Presign adds this to the clock reading, and a ticket counts as expired once its end is at or
// before now: one issued at 10:00 is refused from exactly 11:00 on.
constexpr auto kTicketLifetime = std::chrono::hours(1);

// A Content-Disposition value for `name`: a plain quoted name when it is safe, else an
// ASCII stand-in plus the RFC 5987 form.
std::string DispositionFor(const std::string& name, const std::string& fallback) {
  // An empty name counts as unsafe too, so the reply then offers the fallback name instead of an
  // empty pair of quotes.
  bool safe = !name.empty();
  // The bytes are read as unsigned char because std::isalnum is undefined for negative values,
  // which the bytes of UTF-8 text would be where char is signed.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) safe = false;
  }
  if (safe) return "attachment; filename=\"" + name + "\"";
  std::string pct;
  // Each byte outside the plain set is escaped by itself, so "my é.zip" becomes "my%20%C3%A9.zip",
  // with two escapes for the one letter.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
      pct.push_back(static_cast<char>(c));
    else
      pct += fmt::format("%{:02X}", c);
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + pct;
}

}  // namespace

// Issues a ticket and returns an address whose last part is the ticket's id; Upload or Download
// later redeems it. Nothing is stored or reserved for an upload here, so a name found free now may
// be taken by the time the files arrive, and Upload checks it again.
SimReply Platform::Presign(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("presign", 400, Json(), j.error().text());
  auto body = DecodeStrict<PresignRequest>(*j);
  if (!body) return FailureReply("presign", 400, Json(), body.error().text());
  // Requests that were understood but refused answer with HTTP 200 and a failure code in the body;
  // only a body that cannot be parsed or decoded gets a 400.
  auto refuse = [&](const std::string& code, const std::string& msg) {
    return FailureReply("presign", 200, code, msg);
  };
  if (body->userID != user_id) {
    return refuse("PermissionDenied",
                  fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  const PresignParams& p = body->info.params;
  auto ticket = std::make_shared<Ticket>();
  ticket->user_id = user_id;
  // The ticket takes its own copy of the parameters, since the decoded body is gone when this call
  // returns and the ticket is redeemed in a later request.
  ticket->params = p;
  ticket->expires = clock_->Now() + kTicketLifetime;
  std::string prefix;
  if (body->info.type == "createUpload") {
    const std::pair<int64_t, const char*> kinds[] = {
        {buckets_.code, "code"},   {buckets_.dataset, "dataset"},
        {buckets_.model, "model"}, {buckets_.result, "result"},
        {buckets_.image, "image"}, {buckets_.HPCSlurm, "HPCSlurm"}};
    // The kind stays empty when no bucket matches, and the test after the loop relies on that to
    // detect an unknown bucket.
    for (const auto& [id, kind] : kinds) {
      if (id == p.bucketID) ticket->kind = kind;
    }
    if (ticket->kind.empty()) {
      return refuse("BucketNotFound",
                    fmt::format("bucket {} does not belong to user {}", p.bucketID, user_id));
    }
    if (p.name.empty() || p.name.size() > 255) {
      return refuse("InvalidArgument", "params.name: a package needs a name of 1 to 255 bytes");
    }
    if (p.packageID != 0 || p.zip) {
      return refuse("InvalidArgument", "params.packageID and params.zip belong to downloads");
    }
    // The two lists are read in pairs, entry i of one with entry i of the other, so their lengths
    // must agree before the loop below indexes copyToPath.
    if (p.copyTo.size() != p.copyToPath.size()) {
      return refuse("InvalidArgument",
                    fmt::format("params.copyTo has {} entries but params.copyToPath has {}",
                                p.copyTo.size(), p.copyToPath.size()));
    }
    for (size_t i = 0; i < p.copyTo.size(); i++) {
      const auto& st = opts_.scenario.storages;
      if (std::find(st.begin(), st.end(), p.copyTo[i]) == st.end()) {
        return refuse("StorageNotFound",
                      fmt::format("params.copyTo[{}]: no storage {}", i, p.copyTo[i]));
      }
      if (p.copyToPath[i].empty()) {
        return refuse("InvalidArgument", fmt::format("params.copyToPath[{}] is empty", i));
      }
    }
    // This lock ends with the branch. It must be released before the ticket is stored below,
    // because that step locks mu_ again and a std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(mu_);
    // Names are unique per bucket, not per user: the owner of the other package plays no part in
    // the comparison.
    for (const auto& [id, pkg] : packages_) {
      if (pkg->info.bucketID == p.bucketID && pkg->info.name == p.name) {
        return refuse(kPackageExists, PackageExistsMessage(p.bucketID, p.name));
      }
    }
    ticket->upload = true;
    prefix = kUploadPrefix;
  } else if (body->info.type == "batchDownload") {
    if (!p.zip) return refuse("InvalidArgument", "params.zip: only whole-package archives");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = packages_.find(p.packageID);
    // A package of another user gets the same answer as one that does not exist, so the reply does
    // not reveal which ids are in use.
    if (it == packages_.end() || it->second->user_id != user_id) {
      return refuse("PackageNotFound", fmt::format("no package {}", p.packageID));
    }
    prefix = kDownloadPrefix;
  } else {
    return refuse("InvalidArgument", "info.type: \"" + body->info.type +
                                         "\" is neither createUpload nor batchDownload");
  }
  std::string id = RandomHex(32);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Forget expired addresses so that unused ones do not pile up.
    auto now = clock_->Now();
    std::erase_if(tickets_, [&](const auto& e) { return e.second->expires <= now; });
    tickets_[id] = ticket;
  }
  PresignReply reply;
  reply.code = "OK";
  // The prefix loses its first character here, while Upload and Download strip the whole prefix
  // from the request path; base_url therefore has to end with that character.
  reply.data.presignUrl = opts_.base_url + std::string(prefix).substr(1) + id;
  return JsonReply(reply);
}

namespace {

// The path is an owned string because it is unescaped, but the data is a view into the request
// body, so a part must not outlive the request.
struct UploadPart {
  std::string rel;
  std::string_view data;
};

// Splits a multipart/form-data body into its file parts ("files") and the optional
// "info" text field. An error names what is wrong for the 400 reply.
Status ParseUploadForm(const SimRequest& req, std::vector<UploadPart>* files,
                       std::optional<std::string>* info) {
  namespace hfp = restinio::http_field_parsers;
  auto ct = hfp::content_type_value_t::try_parse(req.content_type);
  if (!ct || ct->media_type.type != "multipart" || ct->media_type.subtype != "form-data") {
    return Fail("Content-Type must be multipart/form-data");
  }
  std::string boundary;
  for (const auto& [k, v] : ct->media_type.parameters) {
    if (k == "boundary") boundary = v;
  }
  if (boundary.empty()) return Fail("Content-Type has no boundary");
  // In the body each delimiter is the boundary with two hyphens in front, and the closing one has
  // two more behind: boundary "abc" gives "--abc" and finally "--abc--".
  const std::string delim = "--" + boundary;
  std::string_view body = *req.body;
  auto parts = restinio::multipart_body::split_multipart_body(body, delim);
  if (parts.empty()) {
    // Only a form with no part at all may come out empty; anything else is a broken body
    // whose files would silently be lost.
    std::string_view t = body;
    while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    // With the line breaks trimmed, a form without parts is just the closing delimiter. It is
    // accepted, and Upload then stores a package with no files.
    if (t != delim + "--") return Fail("multipart body is malformed or incomplete");
    return Ok();
  }
  // Paths are compared after unescaping, so two spellings that decode to the same path count as
  // one file given twice.
  std::set<std::string> seen;
  for (size_t i = 0; i < parts.size(); i++) {
    auto part = restinio::multipart_body::try_parse_part(parts[i]);
    if (!part) return Fail(fmt::format("part {} cannot be parsed", i));
    auto disp = part->fields.opt_value_of(restinio::http_field::content_disposition);
    if (!disp) return Fail(fmt::format("part {} has no Content-Disposition", i));
    auto cd = hfp::content_disposition_value_t::try_parse(*disp);
    if (!cd || cd->value != "form-data") {
      return Fail(fmt::format("part {}: Content-Disposition is not form-data", i));
    }
    std::optional<std::string> name, filename, filename_star;
    for (const auto& [k, v] : cd->parameters) {
      if (k == "name")
        name = v;
      else if (k == "filename")
        filename = v;
      else if (k == "filename*")
        filename_star = v;
    }
    if (!name) return Fail(fmt::format("part {} has no field name", i));
    // An "info" part that carries a file name is not taken as the text field; it falls through to
    // the next check and is refused as an unknown field.
    if (*name == "info" && !filename && !filename_star) {
      if (*info) return Fail("the form has two \"info\" fields");
      *info = std::string(part->body);
      continue;
    }
    if (*name != "files") return Fail(fmt::format("part {}: unknown form field \"{}\"", i, *name));
    std::string escaped;
    if (filename) {
      escaped = *filename;
    } else if (filename_star) {
      // The extended form is charset, quote, language, quote, value. Only an empty language is
      // accepted: "UTF-8''a%20b.txt" yields "a%20b.txt", while "UTF-8'en'a.txt" is refused. The
      // plain filename wins when both are given.
      auto pos = filename_star->find("''");
      if (pos == std::string::npos) return Fail(fmt::format("part {}: bad filename*", i));
      escaped = filename_star->substr(pos + 2);
    } else {
      return Fail(fmt::format("part {} of \"files\" has no file name", i));
    }
    // Unescaping comes before the path check, so that the check sees the path that will really be
    // joined to the package directory and not its escaped spelling.
    auto rel = UnescapePathSegment(escaped);
    if (!rel)
      return Fail(fmt::format("part {}: file name \"{}\": {}", i, escaped, rel.error().text()));
    if (!SafeRelativePath(*rel)) {
      return Fail(fmt::format("part {}: file name \"{}\" is not a relative path inside the package",
                              i, *rel));
    }
    if (!seen.insert(*rel).second) return Fail("file \"" + *rel + "\" appears twice");
    files->push_back(UploadPart{std::move(*rel), part->body});
  }
  return Ok();
}

}  // namespace

// Redeems an upload ticket: the form is parsed and compared with the ticket, the files are written
// to a staging directory without holding mu_, and a rename under the lock then publishes them
// together with the package's record.
SimReply Platform::Upload(const SimRequest& req, int64_t user_id) {
  std::string id = req.path.substr(std::string_view(kUploadPrefix).size());
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tickets_.find(id);
    if (it != tickets_.end()) {
      ticket = it->second;
      tickets_.erase(it);  // an address serves one request, whatever its outcome
    }
  }
  // A download ticket used here gets the same 404 as an unknown or expired one, and it is spent
  // all the same, because it was erased above before these checks. The local shared_ptr keeps it
  // readable after the erase.
  if (!ticket || !ticket->upload || ticket->expires <= clock_->Now()) {
    return FailureReply("upload", 404, Json(), "presigned address unknown, used or expired");
  }
  if (ticket->user_id != user_id) {
    return FailureReply("upload", 403, Json(), "the address was issued to another user");
  }
  std::vector<UploadPart> parts;
  std::optional<std::string> info;
  Status st = ParseUploadForm(req, &parts, &info);
  if (!st) {
    return FailureReply("upload", 400, Json(), st.error().text());
  }
  const PresignParams& p = ticket->params;
  if (info) {
    auto j = ParseJsonText(*info);
    if (!j) return FailureReply("upload", 400, Json(), "info: not valid JSON");
    auto rec = DecodeStrict<UploadInfoField>(*j);
    if (!rec) return FailureReply("upload", 400, Json(), "info." + rec.error().text());
    // The info field is optional, but when present it must repeat what the ticket was issued for;
    // the package itself is built from the ticket's values.
    if (rec->userID != user_id || rec->bucketID != p.bucketID || rec->name != p.name) {
      return FailureReply(
          "upload", 400, Json(),
          fmt::format("info names user {}, bucket {}, package \"{}\" but the "
                      "address is for user {}, bucket {}, package \"{}\"",
                      rec->userID, rec->bucketID, rec->name, user_id, p.bucketID, p.name));
    }
  }

  int64_t package_id = 0;
  int64_t first_object = 0;
  {
    // Reserves the package id and a block of object ids in one step, so parallel uploads never
    // share any. With next_object_ at 40 and three parts, the files get 40 to 42 and the next
    // upload starts at 43. A failed upload leaves a gap in the numbers.
    std::lock_guard<std::mutex> lock(mu_);
    package_id = next_package_++;
    first_object = next_object_;
    next_object_ += static_cast<int64_t>(parts.size());
  }
  const fs::path final_dir = opts_.state_dir / "packages" / std::to_string(package_id);
  // Staging sits beside the final directory, as "7.partial" next to "7", so the later rename is a
  // move within one directory and not a copy.
  const fs::path staging = opts_.state_dir / "packages" / (std::to_string(package_id) + ".partial");
  // Every failure from here on must go through this helper, or the staging directory stays behind.
  // Errors of the removal are dropped so that the reply keeps the original cause. It also runs
  // while mu_ is held, so it must not lock it.
  auto fail = [&](int status, const std::string& msg, const Json& code = Json()) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return FailureReply("upload", status, code, msg);
  };
  const DateTime now = DateTimeNow();
  auto pkg = std::make_shared<Package>();
  pkg->info = PackageInfo{package_id, p.name, p.bucketID, now, "Normal"};
  pkg->user_id = user_id;
  pkg->kind = ticket->kind;
  pkg->dir = final_dir;
  for (size_t i = 0; i < parts.size(); i++) {
    fs::path dest = staging / "files" / parts[i].rel;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    // Catches paths that differ as texts but collide on disk: "a" then "a/b" fails to create the
    // directory, "a/b" then "a" finds the directory in place, and "A" and "a" meet on a file
    // system that ignores case.
    if (ec || fs::exists(dest)) {
      return fail(400, "file \"" + parts[i].rel + "\" clashes with another file of the package");
    }
    Status w = WriteFile(dest, parts[i].data);
    if (!w) return fail(500, w.error().text());
    pkg->objects.push_back(NewStoredObject(first_object + static_cast<int64_t>(i), package_id,
                                           parts[i].rel, parts[i].data, now));
  }
  for (size_t i = 0; i < p.copyTo.size(); i++) {
    // Only the target path is recorded, no data is copied: storage 23 with path "in/x" is reported
    // as "/sim-storage/23/in/x".
    pkg->copied.push_back(fmt::format("/sim-storage/{}/{}", p.copyTo[i], p.copyToPath[i]));
  }
  {
    std::error_code ec;
    // A form without files has created no directory so far, and the rename below needs one to
    // move.
    fs::create_directories(staging / "files", ec);
    // One lock covers the name check, the rename and the insertion, so no other upload can take
    // the name in between, and a package visible in packages_ already has its files in place.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id2, other] : packages_) {
      if (other->info.bucketID == p.bucketID && other->info.name == p.name) {
        // Two addresses presigned for one name before either upload: the second finds the
        // name taken, with the same answer as a presign for a taken name.
        return fail(200, PackageExistsMessage(p.bucketID, p.name), kPackageExists);
      }
    }
    fs::rename(staging, final_dir, ec);
    if (ec) return fail(500, "storing the package: " + ec.message());
    packages_[package_id] = pkg;
  }
  UploadReply reply;
  reply.code = "OK";
  reply.data.package = pkg->info;
  reply.data.objects = pkg->objects;
  reply.data.copiedToFullPaths = pkg->copied;
  // The record lies beside the "files" directory, not in it, so it never ends up in the archive
  // that ArchiveOf builds.
  Persist(final_dir / "package.json", ToJson(reply.data));
  SimReply r = JsonReply(reply);
  r.note = fmt::format("package {} \"{}\" with {} files", package_id, p.name, parts.size());
  return r;
}

// Returns the path of the package's archive, built on the first request and reused afterwards, and
// sets file_name to the name offered to the client. It does not check who owns the package:
// Presign and Download do that.
Result<fs::path> Platform::ArchiveOf(int64_t package_id, std::string* file_name) {
  std::shared_ptr<Package> pkg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = packages_.find(package_id);
    if (it == packages_.end()) return Fail(fmt::format("no package {}", package_id));
    pkg = it->second;
  }
  const std::string& format = opts_.scenario.result_format;
  const std::string ext = format == "zip" ? ".zip" : ".tar.gz";
  *file_name = pkg->info.name + ext;
  // A benchmark's large result: one prepared archive stands for every result package.
  if (pkg->kind == "result" && !opts_.scenario.result_archive.empty()) {
    return fs::path(opts_.scenario.result_archive);
  }
  fs::path out = opts_.state_dir / "archives" / (std::to_string(package_id) + ext);
  // A separate mutex lets a long build run without blocking exchanges that need mu_. It also makes
  // a second request for the same package wait and then find the finished file.
  std::lock_guard<std::mutex> build(archive_mu_);
  if (fs::exists(out)) return out;  // packages never change once stored
  std::vector<std::string> rels;
  for (const auto& o : pkg->objects) rels.push_back(o.path);
  fs::path tmp = out;
  // The archive is written under a temporary name such as "7.zip.partial" and renamed when
  // complete; otherwise a build that broke off would pass the existence test above and be served.
  tmp += ".partial";
  Status st = WriteArchive(pkg->dir / "files", rels, format, tmp);
  if (!st) return Fail(st.error());
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) return Fail("archive: " + ec.message());
  return out;
}

// Redeems a download ticket the way Upload does, spending it before any check. The reply names the
// archive's path in place of carrying its bytes in the body.
SimReply Platform::Download(const SimRequest& req, int64_t user_id) {
  std::string id = req.path.substr(std::string_view(kDownloadPrefix).size());
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tickets_.find(id);
    if (it != tickets_.end()) {
      ticket = it->second;
      tickets_.erase(it);
    }
  }
  if (!ticket || ticket->upload || ticket->expires <= clock_->Now()) {
    return FailureReply("download", 404, Json(), "presigned address unknown, used or expired");
  }
  if (ticket->user_id != user_id) {
    return FailureReply("download", 403, Json(), "the address was issued to another user");
  }
  std::string name;
  auto path = ArchiveOf(ticket->params.packageID, &name);
  if (!path) {
    return FailureReply("download", 500, Json(), path.error().text());
  }
  SimReply r;
  r.content_type = opts_.scenario.result_format == "zip" ? "application/zip" : "application/gzip";
  // The fallback, such as "package-7.zip", is used only when the package's own name needs
  // escaping.
  r.headers.emplace_back(
      "Content-Disposition",
      DispositionFor(name,
                     fmt::format("package-{}{}", ticket->params.packageID,
                                 opts_.scenario.result_format == "zip" ? ".zip" : ".tar.gz")));
  r.file = path->string();
  r.note = fmt::format("package {} as {}", ticket->params.packageID, name);
  return r;
}

StoredObject NewStoredObject(int64_t objectID, int64_t packageID, const std::string& path,
                             std::string_view data, const DateTime& now) {
  StoredObject o;
  o.objectID = objectID;
  o.packageID = packageID;
  o.path = path;
  o.size = static_cast<int64_t>(data.size());
  o.fileHash = Sha256Hex(data);
  o.redundancy.type = "none";
  o.createTime = now;
  // Both times start out equal, and since Upload passes one reading for all its files, every
  // object of a package carries the same time.
  o.updateTime = now;
  return o;
}

}  // namespace orvalo::sim
