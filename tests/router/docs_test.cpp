/*
 * Holds the served API description to the code it describes. One test compares its paths with the
 * routes registered on a server, another its schemas with the keys the records declare; both parse
 * doc.json as ServeDocs returns it, so a change made on one side only fails here. The last test
 * asks ServeDocs for the page's own files. No server is started and no handler is called, so faked
 * services are enough.
 */
#include "router/docs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "handler/handler.h"
#include "http/http_server.h"
#include "models/api.h"
#include "router/embedded_docs.h"
#include "router/router.h"
#include "testing/fake_services.h"

namespace orvalo {
namespace {

// Works for a type whose static fields() returns a tuple of descriptors with a key. The fold over
// the comma operator runs from left to right, so the keys come out in the order the record
// declares them, which the schema comparison relies on.
template <class T>
std::vector<std::string> RecordKeys() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, T::fields());
  return keys;
}

Json Description() {
  HTTPReply doc = ServeDocs("doc.json");
  EXPECT_EQ(doc.status, 200);
  return Json::parse(doc.body);
}

// The description lists exactly the routes the server registers (the documentation's own
// routes aside), each with the method it is registered for; HEAD answers as GET.
TEST(Docs, DescribesEveryRegisteredRoute) {
  Json doc = Description();
  // Never started: registering the routes is enough for Routes() to list them.
  HTTPServer server{HTTPServerOptions{}};
  RegisterRoutes(server,
                 NewHandler(std::make_shared<fakes::FakeAuth>(),
                            std::make_shared<fakes::FakePreparation>(),
                            std::make_shared<fakes::FakeInference>()));
  std::set<std::string> served;
  for (const auto& [method, pattern] : server.Routes()) {
    // HEAD is skipped because the description does not list it separately.
    if (pattern.starts_with("/swagger") || pattern == "/docs" || method == "HEAD") continue;
    SCOPED_TRACE(method + " " + pattern);
    // The description writes its methods in lower case, so "GET" is looked up as "get". The cast
    // to unsigned char is needed because tolower is undefined for negative character values.
    std::string lower = method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A missing path ends the test here, before the next line looks for a method under it.
    ASSERT_TRUE(doc["paths"].contains(pattern));
    EXPECT_TRUE(doc["paths"][pattern].contains(lower));
    served.insert(pattern);
  }
  // Without a lower bound, an empty route list would pass the loop unnoticed. Paths are counted,
  // not routes, so two methods on one path add one.
  EXPECT_GE(served.size(), 11u);
  // The opposite direction: a path left in the description after its route was removed fails here.
  for (const auto& [path, item] : doc["paths"].items()) {
    EXPECT_TRUE(served.count(path)) << path << " is described but not served";
  }
}

// The description's schemas list the records' JSON keys in the records' order, so the page
// shows what the service really reads and writes.
TEST(Docs, SchemasMatchTheRecords) {
  // Copied out, because the parsed document is a temporary that ends with this statement.
  Json schemas = Description()["components"]["schemas"];
  // A missing schema ends only this call of the lambda, so the remaining records are still
  // checked; the trace names the schema that failed.
  auto check = [&](const std::string& name, const std::vector<std::string>& keys) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(schemas.contains(name));
    std::vector<std::string> documented;
    for (auto it = schemas[name]["properties"].begin(); it != schemas[name]["properties"].end();
         ++it) {
      documented.push_back(it.key());
    }
    // Compared as lists, not sets: the same keys in another order fail as well.
    EXPECT_EQ(documented, keys);
  };
  // The list is kept by hand, so a new record is compared only once it has a line here.
  check("Response", RecordKeys<Response>());
  check("DataResourceConfig", RecordKeys<DataResourceConfig>());
  check("CodeConfig", RecordKeys<CodeConfig>());
  check("ResourcesItem", RecordKeys<ResourcesItem>());
  check("ResourceConfig", RecordKeys<ResourceConfig>());
  check("RunConfig", RecordKeys<RunConfig>());
  check("UploadCodeRequest", RecordKeys<UploadCodeRequest>());
  check("Card", RecordKeys<Card>());
  check("ClusterImage", RecordKeys<ClusterImage>());
  check("ImageInfo", RecordKeys<ImageInfo>());
  check("BaseResourceSpec", RecordKeys<BaseResourceSpec>());
  check("RemoteSourceConfig", RecordKeys<RemoteSourceConfig>());
  check("InferenceSubmitTaskRequest", RecordKeys<InferenceSubmitTaskRequest>());
  check("InferenceTaskStatusRequest", RecordKeys<InferenceTaskStatusRequest>());
  check("StopInferenceTaskRequest", RecordKeys<StopInferenceTaskRequest>());
  check("InferenceAsyncTaskStatusRequest", RecordKeys<InferenceAsyncTaskStatusRequest>());
  check("FileBinding", RecordKeys<FileBinding>());
  check("ImageBinding", RecordKeys<ImageBinding>());
  check("JobFiles", RecordKeys<JobFiles>());
  check("Runtime", RecordKeys<Runtime>());
  check("CodeInfo", RecordKeys<CodeInfo>());
  check("Cluster", RecordKeys<Cluster>());
  check("JobResources", RecordKeys<JobResources>());
  check("InputParams", RecordKeys<InputParams>());
  check("TargetJob", RecordKeys<TargetJob>());
  check("Job", RecordKeys<Job>());
  check("JobSetInfo", RecordKeys<JobSetInfo>());
  check("SubtaskRequest", RecordKeys<SubtaskRequest>());
  check("InferenceResultInfo", RecordKeys<InferenceResultInfo>());
  check("InferenceSubmitTaskResponseData", RecordKeys<InferenceSubmitTaskResponseData>());
  check("InferenceSubmitTaskResponse", RecordKeys<InferenceSubmitTaskResponse>());
  check("InferenceTaskStatusData", RecordKeys<InferenceTaskStatusData>());
  check("InferenceTaskStatusResponse", RecordKeys<InferenceTaskStatusResponse>());
  check("StopInferenceTaskResponse", RecordKeys<StopInferenceTaskResponse>());
  check("InferenceAsyncSubmitRespData", RecordKeys<InferenceAsyncSubmitRespData>());
  check("InferenceAsyncSubmitResponse", RecordKeys<InferenceAsyncSubmitResponse>());
  check("InferenceAsyncTaskStatusData", RecordKeys<InferenceAsyncTaskStatusData>());
  check("InferenceAsyncTaskStatusResponse", RecordKeys<InferenceAsyncTaskStatusResponse>());
}

TEST(Docs, ThePageLoadsTheServicesDescription) {
  // An empty name stands for the index page and gives the same body as "index.html".
  HTTPReply index = ServeDocs("");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, ServeDocs("index.html").body);
  // The index checks above hold for either build. The rest needs the page's real files, so the
  // fallback build skips it.
  if (EmbeddedDocsAreFallback()) {
    GTEST_SKIP() << "built without the page's files (npm registry unreachable at build time); "
                    "the fallback page links doc.json";
  }
  HTTPReply init = ServeDocs("swagger-initializer.js");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.contentType, "text/javascript; charset=utf-8");
  // The relative address makes the page load the description from beside itself, under whatever
  // path it is served. Swagger UI's stock initializer points to the petstore sample instead, hence
  // the next check.
  EXPECT_NE(init.body.find("url: \"./doc.json\""), std::string::npos);
  EXPECT_EQ(init.body.find("petstore"), std::string::npos);
  HTTPReply bundle = ServeDocs("swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200);
  // A rough lower bound tells the real script from a stub, without tying the test to one exact
  // size.
  EXPECT_GT(bundle.body.size(), 100000u);
  EXPECT_EQ(ServeDocs("favicon-32x32.png").contentType, "image/png");
  // Closes the chain: the index page loads the initializer, and the initializer names doc.json.
  EXPECT_NE(index.body.find("swagger-initializer.js"), std::string::npos);
}

}  // namespace
}  // namespace orvalo
