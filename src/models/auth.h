// Records of the login exchange, the cluster list and the job log request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/record.h"
#include "models/reply.h"
#include "models/workflow.h"

namespace orvalo {

// The login reply; Code 200 means success and Data.Token must then be non-empty.
struct AuthResponse {
  int64_t Code = 0;
  std::string Message;
  AuthData Data;

  static constexpr const char* kName = "AuthResponse";
  static constexpr auto fields() {
    using C = AuthResponse;
    return std::make_tuple(Field(&C::Code, "Code", "code"),
                           Field(&C::Message, "Message", "message"),
                           Field(&C::Data, "Data", "data"));
  }
};

struct ClusterInfoData {
  std::vector<ClusterItem> List;

  static constexpr const char* kName = "ClusterInfoData";
  static constexpr auto fields() {
    return std::make_tuple(Field(&ClusterInfoData::List, "List", "list", kNullIfEmpty));
  }
};

// The reply of the cluster list (first page); Code 200 means success.
struct ClusterInfoResponse {
  int64_t Code = 0;
  std::string Msg;
  ClusterInfoData Data;
  std::string TraceId;

  static constexpr const char* kName = "ClusterInfoResponse";
  static constexpr auto fields() {
    using C = ClusterInfoResponse;
    return std::make_tuple(Field(&C::Code, "Code", "code"), Field(&C::Msg, "Msg", "msg"),
                           Field(&C::Data, "Data", "data"),
                           Field(&C::TraceId, "TraceId", "traceId"));
  }
};

// The reply of the job log request; Code "OK" means success, Data is the whole log.
using TaskLogResponse = PlatformReply<std::string, "TaskLogResponse">;

}  // namespace orvalo
