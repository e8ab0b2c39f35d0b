/*
 * Turns a run configuration, a cluster id and the binding ids into the request that is posted to
 * the platform. The main job is built first, and its local id "1" is the handle by which a second
 * job can point at it. The unique id is drawn inside the builder, so a caller that needs a new job
 * name simply builds the request again.
 */
#include "service/common/task_builder.h"

#include "service/preparation/unique_id.h"

namespace orvalo {

SubtaskRequest BuildSubmitTaskRequest(const ContextPtr& /*ctx*/, const AuthData& authData,
                                      const RunConfig& config, const std::string& clusterID,
                                      const BindResultSet& bindResultSet,
                                      const std::string& taskType, Reporter& reporter) {
  reporter.Line(ReportLevel::kDetail,
                "build train req resource is " + TextWithNames(config.Resource));
  const std::string id = GenerateUniqueID(reporter);

  Job main;
  main.LocalJobID = "1";
  main.Name = "remote-task" + id;
  main.Description = "材料平台远程任务";
  main.Type = taskType;
  main.Files = JobFiles{
      .Dataset = {"Binding", bindResultSet.BindDatasetID},
      .Model = {"Binding", bindResultSet.BindModelID},
      .Image = {"Image", config.Image},
      .SubModel = {"Binding", bindResultSet.BindSubModelID},
  };
  Cluster cluster;
  cluster.ClusterID = clusterID;
  // The run arguments travel twice, as environment and as parameters.
  cluster.Runtime_ = Runtime{config.RunArgs, config.RunArgs};
  cluster.Code = CodeInfo{"Binding", bindResultSet.BindCodeID};
  cluster.Resources = config.Resource.Resources;
  main.JobResources_ = JobResources{"dataLocality", {cluster}};
  main.OnlyCreate = taskType == "QTX_Inference";

  SubtaskRequest request;
  request.UserID = authData.WuqUserInfo.Data.UserID;
  // The main job is moved into the list, so it must be complete by now and nothing below may read
  // it.
  request.JobSetInfo_.Jobs.push_back(std::move(main));

  if (taskType == "AI") {
    Job dataReturn;
    dataReturn.LocalJobID = "4";
    dataReturn.Type = "DataReturn";
    // The "1" must match main.LocalJobID above: it ties the data return to the main job, and
    // changing one without the other breaks the link.
    dataReturn.TargetJob_.push_back(TargetJob{"1", InputParams{"Name", "ClusterID", "Output"}});
    request.JobSetInfo_.Jobs.push_back(std::move(dataReturn));
  }
  return request;
}

std::string getTaskTypeName(const std::string& taskType) {
  if (taskType == "AI") return "训练";
  if (taskType == "QTX_Inference") return "推理";
  return "未知";
}

}  // namespace orvalo
