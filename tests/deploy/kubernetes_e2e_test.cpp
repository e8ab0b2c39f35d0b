// Checks deploy/kubernetes.yaml without a cluster: every object against the Kubernetes API
// object schemas (the npm package kubernetes-models, installed into the build directory by
// scripts/install-test-tools.sh), and the fields a safe deployment of the service needs: the
// restricted Pod Security Standard, a read-only root file system with a writable /tmp, the
// models' read-only volume at the settings' hostPath, the secrets from a Secret, the probes,
// a pinned image, a grace period that fits the stop sequence, a Service and a
// PodDisruptionBudget.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/run_binary.h"
#include "deploy/deploy_support.h"

namespace orvalo::testing {
namespace {

using deploy::BinaryDir;
using deploy::FindProgram;
using deploy::Source;
namespace fs = std::filesystem;

// A node that is not there (false in a test), unlike YAML::Node(), which is a null value.
YAML::Node Missing() { return YAML::Node(YAML::NodeType::Undefined); }

// Where the model routes read model directories: the settings document's hostPath, which
// the file's header tells the operator to set to this.
constexpr const char* kModelsPath = "/models";

class KubernetesExample : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const YAML::Node& d : YAML::LoadAllFromFile(File().string())) {
      if (!d.IsMap()) continue;
      objects_[d["kind"].as<std::string>()].push_back(d);
    }
  }
  static fs::path File() { return Source() / "deploy/kubernetes.yaml"; }

  // The one object of `kind`.
  YAML::Node One(const std::string& kind) {
    auto it = objects_.find(kind);
    if (it == objects_.end() || it->second.size() != 1) {
      ADD_FAILURE() << "not exactly one " << kind;
      return Missing();
    }
    return it->second[0];
  }
  YAML::Node Pod() { return One("Deployment")["spec"]["template"]["spec"]; }
  YAML::Node Container() {
    YAML::Node containers = Pod()["containers"];
    EXPECT_EQ(containers.size(), 1u);
    return containers[0];
  }
  // The container's environment entry `name`.
  YAML::Node Env(const std::string& name) {
    for (const auto& e : Container()["env"]) {
      if (e["name"].as<std::string>() == name) return e;
    }
    return Missing();
  }
  YAML::Node Volume(const std::string& name) {
    for (const auto& v : Pod()["volumes"]) {
      if (v["name"].as<std::string>() == name) return v;
    }
    return Missing();
  }
  // The volume mounted at `path` and its mount.
  std::pair<YAML::Node, YAML::Node> MountedAt(const std::string& path) {
    for (const auto& m : Container()["volumeMounts"]) {
      if (m["mountPath"].as<std::string>() == path) {
        return {Volume(m["name"].as<std::string>()), m};
      }
    }
    return {Missing(), Missing()};
  }

  std::map<std::string, std::vector<YAML::Node>> objects_;
};

TEST_F(KubernetesExample, EveryObjectIsValidAgainstTheKubernetesSchemas) {
  const std::string node = FindProgram("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (bash scripts/install-deps.sh)";
  const fs::path modules = BinaryDir() / "test-tools/node_modules";
  ASSERT_TRUE(fs::is_directory(modules / "kubernetes-models"))
      << modules << " has no kubernetes-models: bash scripts/install-test-tools.sh "
      << (BinaryDir() / "test-tools").string();
  ProcessResult r = RunProcess(node,
                               {(Source() / "tests/deploy/kubernetes-schemas/validate.js").string(),
                                modules.string(), File().string()},
                               {}, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  for (const char* kind :
       {"Deployment", "Service", "PodDisruptionBudget", "PersistentVolumeClaim"}) {
    EXPECT_NE(r.out.find(std::string("ok ") + kind + "/"), std::string::npos) << r.out;
  }
}

// The validator does catch a wrong object: one with a field of the wrong type.
TEST_F(KubernetesExample, TheSchemaCheckRefusesAWrongObject) {
  const std::string node = FindProgram("node");
  const fs::path modules = BinaryDir() / "test-tools/node_modules";
  if (node.empty() || !fs::is_directory(modules / "kubernetes-models")) {
    GTEST_SKIP() << "no validator (EveryObjectIsValidAgainstTheKubernetesSchemas says why)";
  }
  const fs::path bad =
      fs::temp_directory_path() / ("orvalo-bad-deployment-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(bad) << "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: x}\n"
                        "spec:\n  replicas: two\n  selector: {matchLabels: {app: x}}\n"
                        "  template:\n    metadata: {labels: {app: x}}\n"
                        "    spec: {containers: [{name: x, image: x:1, ports: [{containerPort: "
                        "http}]}]}\n";
  ProcessResult r = RunProcess(node,
                               {(Source() / "tests/deploy/kubernetes-schemas/validate.js").string(),
                                modules.string(), bad.string()},
                               {}, std::chrono::seconds(120));
  fs::remove(bad);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("invalid Deployment/x: /spec/replicas must be integer"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("containerPort must be integer"), std::string::npos) << r.out;
}

TEST_F(KubernetesExample, TwoReplicasUnderTheRestrictedPodSecurityStandard) {
  YAML::Node deployment = One("Deployment");
  ASSERT_TRUE(deployment);
  EXPECT_EQ(deployment["apiVersion"].as<std::string>(), "apps/v1");
  EXPECT_EQ(deployment["spec"]["replicas"].as<int>(), 2);
  EXPECT_EQ(deployment["spec"]["selector"]["matchLabels"]["app"].as<std::string>(),
            deployment["spec"]["template"]["metadata"]["labels"]["app"].as<std::string>());

  // runAsNonRoot, seccomp RuntimeDefault (pod or container), no escalation, no capabilities.
  YAML::Node pod = Pod()["securityContext"];
  YAML::Node c = Container()["securityContext"];
  ASSERT_TRUE(pod.IsMap());
  ASSERT_TRUE(c.IsMap());
  auto either = [&](const std::string& key) { return c[key] ? c[key] : pod[key]; };
  EXPECT_TRUE(either("runAsNonRoot").as<bool>());
  if (either("runAsUser")) EXPECT_NE(either("runAsUser").as<int>(), 0);
  EXPECT_EQ(either("seccompProfile")["type"].as<std::string>(), "RuntimeDefault");
  EXPECT_FALSE(c["allowPrivilegeEscalation"].as<bool>());
  EXPECT_FALSE(c["privileged"] && c["privileged"].as<bool>());
  auto drop = c["capabilities"]["drop"].as<std::vector<std::string>>();
  EXPECT_EQ(drop, std::vector<std::string>{"ALL"});
  EXPECT_FALSE(c["capabilities"]["add"]);
  // The restricted standard allows only these volume types (no hostPath among them).
  const std::set<std::string> allowed = {"configMap", "csi",       "downwardAPI",
                                         "emptyDir",  "ephemeral", "persistentVolumeClaim",
                                         "projected", "secret"};
  for (const auto& v : Pod()["volumes"]) {
    for (const auto& field : v) {
      const std::string key = field.first.as<std::string>();
      if (key != "name") EXPECT_TRUE(allowed.count(key)) << "volume type " << key;
    }
  }
  EXPECT_FALSE(Pod()["hostNetwork"] && Pod()["hostNetwork"].as<bool>());

  // A read-only root file system with /tmp writable, where the server writes everything.
  EXPECT_TRUE(c["readOnlyRootFilesystem"].as<bool>());
  auto [tmp, tmpMount] = MountedAt("/tmp");
  ASSERT_TRUE(tmp) << "nothing mounted at /tmp";
  EXPECT_TRUE(tmp["emptyDir"].IsMap());
  EXPECT_FALSE(tmpMount["readOnly"] && tmpMount["readOnly"].as<bool>());
}

TEST_F(KubernetesExample, ResourcesImageAndProbes) {
  YAML::Node c = Container();
  for (const char* kind : {"requests", "limits"}) {
    for (const char* what : {"cpu", "memory"}) {
      EXPECT_TRUE(c["resources"][kind][what].IsScalar()) << kind << "." << what;
    }
  }
  // A pinned tag, never "latest", fetched only when the node lacks it.
  const std::string image = c["image"].as<std::string>();
  const size_t colon = image.rfind(':');
  ASSERT_NE(colon, std::string::npos) << image;
  EXPECT_NE(image.substr(colon + 1), "latest");
  EXPECT_EQ(image.find('/', colon), std::string::npos) << image;
  EXPECT_EQ(c["imagePullPolicy"].as<std::string>(), "IfNotPresent");

  // The server listens on ORVALO_PORT, the container's port, which the probes use.
  const std::string portName = c["ports"][0]["name"].as<std::string>();
  const std::string port = std::to_string(c["ports"][0]["containerPort"].as<int>());
  ASSERT_TRUE(Env("ORVALO_PORT")) << "no ORVALO_PORT";
  EXPECT_EQ(Env("ORVALO_PORT")["value"].as<std::string>(), port);
  EXPECT_FALSE(c["args"]) << "a --port in the arguments would win over ORVALO_PORT";
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"].as<std::string>(), "/health");
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["port"].as<std::string>(), portName);
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"].as<std::string>(), "/ready");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["port"].as<std::string>(), portName);
}

TEST_F(KubernetesExample, TheTokenAndTheDatabaseAddressComeFromASecret) {
  YAML::Node token = Env("ORVALO_SERVER_TOKEN");
  ASSERT_TRUE(token) << "no ORVALO_SERVER_TOKEN";
  EXPECT_FALSE(token["value"]) << "the token must not stand in the file";
  EXPECT_TRUE(token["valueFrom"]["secretKeyRef"]["name"].IsScalar());
  EXPECT_TRUE(token["valueFrom"]["secretKeyRef"]["key"].IsScalar());

  // The database address: a mounted Secret's file, or a Secret's key in the variable.
  YAML::Node file = Env("ORVALO_MYSQL_DSN_FILE");
  YAML::Node direct = Env("ORVALO_MYSQL_DSN");
  ASSERT_TRUE(file || direct) << "no database address from the environment";
  EXPECT_FALSE(file && direct) << "both are refused";
  if (direct) {
    EXPECT_FALSE(direct["value"]);
    EXPECT_TRUE(direct["valueFrom"]["secretKeyRef"]["key"].IsScalar());
  } else {
    const fs::path path = file["value"].as<std::string>();
    auto [volume, mount] = MountedAt(path.parent_path().string());
    ASSERT_TRUE(volume) << "nothing mounted at " << path.parent_path();
    EXPECT_TRUE(volume["secret"]["secretName"].IsScalar());
    EXPECT_TRUE(mount["readOnly"].as<bool>());
    bool listed = !volume["secret"]["items"];
    for (const auto& item : volume["secret"]["items"]) {
      if (item["path"].as<std::string>() == path.filename().string()) listed = true;
    }
    EXPECT_TRUE(listed) << path.filename() << " is not among the secret's items";
  }
  // No literal secret anywhere: no Secret object with data in the file.
  EXPECT_EQ(objects_.count("Secret"), 0u);
}

// The model routes read below the settings' hostPath: a read-only, many-node claim mounted
// there (a volume of the container, not a hostPath volume of the node).
TEST_F(KubernetesExample, TheModelsComeFromAReadOnlyManyClaimAtTheHostPath) {
  auto [volume, mount] = MountedAt(kModelsPath);
  ASSERT_TRUE(volume) << "nothing mounted at " << kModelsPath;
  EXPECT_TRUE(mount["readOnly"].as<bool>());
  const std::string claim = volume["persistentVolumeClaim"]["claimName"].as<std::string>();
  YAML::Node pvc = One("PersistentVolumeClaim");
  ASSERT_TRUE(pvc);
  EXPECT_EQ(pvc["metadata"]["name"].as<std::string>(), claim);
  EXPECT_EQ(pvc["spec"]["accessModes"].as<std::vector<std::string>>(),
            std::vector<std::string>{"ReadOnlyMany"});
  // The header tells the operator which hostPath the settings document must have.
  EXPECT_NE(ReadFileText(File()).find(std::string("`hostPath: ") + kModelsPath + "`"),
            std::string::npos);
}

// terminationGracePeriodSeconds covers the drain delay, the grace period and the wait for a
// task submitting its job set (15 s); no preStop hook is needed, as the server keeps
// accepting while /ready answers 503 during the drain delay.
TEST_F(KubernetesExample, TheGracePeriodFitsTheStopSequence) {
  auto seconds = [&](const std::string& name, int fallback) {
    YAML::Node e = Env(name);
    return e ? std::stoi(e["value"].as<std::string>()) : fallback;
  };
  const int needed = seconds("ORVALO_DRAIN_DELAY", 5) + seconds("ORVALO_SHUTDOWN_GRACE", 30) + 15;
  EXPECT_GE(Pod()["terminationGracePeriodSeconds"].as<int>(), needed);
  EXPECT_FALSE(Container()["lifecycle"]["preStop"]);
  const std::string text = ReadFileText(File());
  EXPECT_NE(text.find("no preStop hook is needed"), std::string::npos);
}

TEST_F(KubernetesExample, AServiceAndADisruptionBudgetSelectThePods) {
  YAML::Node deployment = One("Deployment");
  YAML::Node labels = deployment["spec"]["template"]["metadata"]["labels"];
  auto selects = [&](const YAML::Node& selector) {
    for (const auto& kv : selector) {
      const YAML::Node v = labels[kv.first.as<std::string>()];
      if (!v || v.as<std::string>() != kv.second.as<std::string>()) return false;
    }
    return selector.size() > 0;
  };
  YAML::Node service = One("Service");
  ASSERT_TRUE(service);
  EXPECT_TRUE(selects(service["spec"]["selector"]));
  EXPECT_EQ(service["spec"]["ports"][0]["targetPort"].as<std::string>(),
            Container()["ports"][0]["name"].as<std::string>());

  YAML::Node pdb = One("PodDisruptionBudget");
  ASSERT_TRUE(pdb);
  EXPECT_EQ(pdb["apiVersion"].as<std::string>(), "policy/v1");
  EXPECT_TRUE(selects(pdb["spec"]["selector"]["matchLabels"]));
  ASSERT_TRUE(pdb["spec"]["minAvailable"]);
  EXPECT_GE(pdb["spec"]["minAvailable"].as<int>(), 1);
  EXPECT_LT(pdb["spec"]["minAvailable"].as<int>(), deployment["spec"]["replicas"].as<int>());
}

// The database the replicas share is not part of the file; its header says what it needs.
TEST_F(KubernetesExample, TheHeaderSaysWhatDatabaseItNeeds) {
  const std::string text = ReadFileText(File());
  EXPECT_NE(text.find("MariaDB 10.6+ or MySQL 8"), std::string::npos);
  EXPECT_NE(text.find("kubectl create secret generic orvalo-secrets"), std::string::npos);
}

}  // namespace
}  // namespace orvalo::testing
