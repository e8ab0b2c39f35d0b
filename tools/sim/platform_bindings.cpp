// The application service of the simulated platform: bindings of code, datasets and
// models to packages ("/apis/wuq/v2/app/submit").
#include <fmt/format.h>

#include "platform_state.h"
#include "shape.h"

namespace orvalo::sim {

namespace fs = std::filesystem;
using namespace platform_internal;

// Works in three stages: decode the body, check what needs no shared state, then lock and check
// against the packages. Bodies of the wrong shape get HTTP 400; well-formed requests that cannot
// be granted get HTTP 200 with bindingID 0 and the reason.
SimReply Platform::Bind(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("bind", 400, Json(), j.error().text());
  auto body = DecodeStrict<BindRequest>(*j);
  if (!body) return FailureReply("bind", 400, Json(), body.error().text());
  if (body->appSetInfo.apps.size() != 1) {
    return FailureReply("bind", 400, Json(),
                        fmt::format("appSetInfo.apps: expected exactly one application, got {}",
                                    body->appSetInfo.apps.size()));
  }
  const BindApp& app = body->appSetInfo.apps[0];
  const std::string at = "appSetInfo.apps[0].info";
  std::string kind;
  // The kind is read from the raw JSON first, because it decides which type the info is decoded
  // into. If any step is missing or has the wrong type, kind stays empty and the last branch below
  // answers 400.
  if (app.info.is_object()) {
    auto bi = app.info.find("bindingInfo");
    if (bi != app.info.end() && bi->is_object()) {
      auto t = bi->find("type");
      if (t != bi->end() && t->is_string()) kind = t->get<std::string>();
    }
  }
  // Status 200 makes FailureReply wrap the message in a BindOutcome, so the reason arrives inside
  // the envelope's message.
  auto refuse = [&](const std::string& msg) { return FailureReply("bind", 200, "Failed", msg); };
  // Filled in while the request is checked, but entered into bindings_ only at the end; a refusal
  // just drops it.
  auto binding = std::make_shared<Binding>();
  binding->kind = kind;
  binding->user_id = user_id;
  binding->name = app.name;
  std::vector<int64_t> object_ids;
  std::string info_type, local_path, binding_name;
  std::vector<std::string> cluster_ids;
  std::vector<int64_t> copied_to;
  // Each branch copies its fields into the shared locals, so the checks after the branches are
  // written once for all three kinds.
  if (kind == "code") {
    auto d = DecodeStrict<CodeAppDetail>(app.info);
    if (!d) return FailureReply("bind", 400, Json(), at + "." + d.error().text());
    info_type = d->type, local_path = d->localPath, binding_name = d->bindingInfo.name;
    object_ids = d->objectIDs;
    binding->package_id = d->bindingInfo.packageID;
    binding->bootstrap_object = d->bindingInfo.bootstrapObjectID;
    binding->image_id = d->bindingInfo.imageID;
    binding->cluster_id = d->bindingInfo.clusterID;
    // Code names a single cluster; as a list of one it goes through the same lookup as the others.
    cluster_ids.push_back(d->bindingInfo.clusterID);
    // Only the sign is checked: any positive image id is accepted.
    if (d->bindingInfo.imageID <= 0)
      return refuse("bindingInfo.imageID: no image " + std::to_string(d->bindingInfo.imageID));
  } else if (kind == "dataset") {
    auto d = DecodeStrict<DatasetAppDetail>(app.info);
    if (!d) return FailureReply("bind", 400, Json(), at + "." + d.error().text());
    info_type = d->type, local_path = d->localPath, binding_name = d->bindingInfo.name;
    object_ids = d->objectIDs;
    binding->package_id = d->bindingInfo.packageID;
    cluster_ids = d->bindingInfo.clusterIDs;
  } else if (kind == "model") {
    auto d = DecodeStrict<ModelAppDetail>(app.info);
    if (!d) return FailureReply("bind", 400, Json(), at + "." + d.error().text());
    info_type = d->type, local_path = d->localPath, binding_name = d->bindingInfo.name;
    object_ids = d->objectIDs;
    binding->package_id = d->bindingInfo.packageID;
    cluster_ids = d->bindingInfo.clusterIDs;
    copied_to = d->copiedTo;
    // A dataset with an empty cluster list passes, a model does not.
    if (cluster_ids.empty()) return refuse("bindingInfo.clusterIDs: a model needs a cluster");
  } else {
    return FailureReply("bind", 400, Json(),
                        at + ".bindingInfo.type: expected \"code\", \"dataset\" or \"model\"");
  }
  if (body->userID != user_id) {
    return refuse(fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  if (body->appInstanceID != 2) {
    return refuse(
        fmt::format("appInstanceID {}: no such application instance", body->appInstanceID));
  }
  if (app.type != "sceneAPI") return refuse("apps[0].type: unknown application type " + app.type);
  if (app.name.empty()) return refuse("apps[0].name: an application needs a name");
  if (info_type != "binding") return refuse("info.type: expected \"binding\", got " + info_type);
  if (local_path != "/") return refuse("info.localPath: expected \"/\", got " + local_path);
  // The name is sent twice, on the application and in its bindingInfo, and the two must agree; the
  // binding keeps the application's.
  if (binding_name != app.name) {
    return refuse("bindingInfo.name \"" + binding_name + "\" differs from the application name \"" +
                  app.name + "\"");
  }
  for (const auto& c : cluster_ids) {
    if (!FindCluster(c)) return refuse("no cluster " + c);
  }
  // Filled only for models, so the loop does nothing for code and datasets.
  for (int64_t s : copied_to) {
    const auto& st = opts_.scenario.storages;
    if (std::find(st.begin(), st.end(), s) == st.end())
      return refuse(fmt::format("no storage {}", s));
  }
  // Held to the end, so the package cannot change between its checks and the binding's entry, and
  // no two requests get the same id. The record is therefore also written under the lock.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = packages_.find(binding->package_id);
  // Another user's package gets the same answer as one that does not exist.
  if (it == packages_.end() || it->second->user_id != user_id) {
    return refuse(fmt::format("bindingInfo.packageID: no package {}", binding->package_id));
  }
  const Package& pkg = *it->second;
  if (pkg.kind != kind) {
    return refuse(fmt::format("package {} lies in the {} bucket, not in the {} bucket",
                              pkg.info.packageID, pkg.kind, kind));
  }
  auto in_package = [&](int64_t oid) {
    return std::any_of(pkg.objects.begin(), pkg.objects.end(),
                       [&](const StoredObject& o) { return o.objectID == oid; });
  };
  // An empty list passes and repeated ids are not refused; each id only has to belong to the
  // package.
  for (int64_t oid : object_ids) {
    if (!in_package(oid)) {
      return refuse(
          fmt::format("objectIDs: object {} is not in package {}", oid, pkg.info.packageID));
    }
  }
  // The bootstrap object has to be in the package but need not appear in objectIDs. It is set for
  // code only, hence the test of kind first.
  if (kind == "code" && !in_package(binding->bootstrap_object)) {
    return refuse(fmt::format("bindingInfo.bootstrapObjectID: object {} is not in package {}",
                              binding->bootstrap_object, pkg.info.packageID));
  }
  // The id is taken only after the last check, so refused requests leave no gaps in the numbering.
  binding->id = next_binding_++;
  bindings_[binding->id] = binding;
  Json record = Json::object();
  record["bindingID"] = binding->id;
  record["request"] = *j;
  // The file name is the bare id, such as 5001.json, which is the form Init looks for when it
  // works out the next free id. A failed write does not undo the binding.
  Persist(opts_.state_dir / "bindings" / (std::to_string(binding->id) + ".json"), record);
  // Success has the same nesting as a refusal: the outcome is JSON text in the message, here with
  // the new id and an empty error.
  SimReply r = JsonReply(BindReply{"OK", ToJsonText(BindOutcome{binding->id, ""}), ""});
  r.note = fmt::format("{} binding {} of package {}", kind, binding->id, pkg.info.packageID);
  return r;
}

}  // namespace orvalo::sim
