// Running the preparations of one training run side by side.
#pragma once

#include <string>

#include "service/interfaces.h"

namespace orvalo {

// Runs service.PrepareCode(config), service.PrepareDataset(config.Dataset) and, when
// config.ModelName.Path is not empty, service.PrepareModel(config.ModelName), each on a
// thread of its own, and waits until every one has ended. Each is handed a context derived
// from `ctx` that is cancelled at the moment the first of them fails; the others still run
// to their end.
//
// Returns the binding ids (BindModelID 0 without a model, BindSubModelID 0), or the error of
// the preparation that failed first in time, unchanged; later failures are dropped. If a
// thread cannot be started its preparation runs on the calling thread. An exception thrown
// by a preparation is carried over and rethrown here after every thread has been joined.
[[nodiscard]] Result<BindResultSet> RunPreparations(PreparationService& service,
                                                    const ContextPtr& ctx, const AuthData& authData,
                                                    const RunConfig& config,
                                                    const std::string& clusterID);

}  // namespace orvalo
