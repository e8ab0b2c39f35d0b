// The preparation service: turns the run's git repository, dataset directory and model
// directory into bound platform resources (a package each, uploaded through the storage
// transfer service, then registered by the application binding exchange).
//
// Every exchange goes with the token of the command's session, whose policy renews a
// refused login for that one exchange (platform_session.h). A package or application name
// the platform says is taken gets a new one (new_names.h).
//
// Thread-safety: one service may be used by several tasks at once. It holds no state of its
// own. Operations block until done; they observe the context only by handing it to the
// clone and the upload.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/reporter.h"
#include "platform/platform_session.h"
#include "service/interfaces.h"
#include "service/preparation/git_clone.h"
#include "service/updown/updown.h"

namespace orvalo {

// A service with its own client on `baseURL` with `timeout` (binding exchanges), its own
// storage transfer service with a 48-hour client (uploads), and the real git client. With
// `modelLinksStayInside` (the HTTP service) a symbolic link in a model directory whose
// target lies outside that directory is skipped (one printed line), as it always is for a
// repository: the link's target is not uploaded. With `callerSsh` (the HTTP service) code
// is cloned by CloneForCaller with the code record's ssh_key; without it (`orvalo train`)
// by CloneRepository, with the user's own SSH set-up. The phases of each preparation
// ("开始准备代码" ...) are reported to `reporter` as progress, the binding replies and the
// requests as detail, skipped links and new names as warnings.
std::shared_ptr<PreparationService> NewPreparationService(
    const std::string& baseURL, Duration timeout, std::shared_ptr<PlatformSession> session,
    bool modelLinksStayInside = false, std::optional<CallerSsh> callerSsh = std::nullopt,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// What a preparation service works through; platform, updown and cloner must be set.
struct PreparationDeps {
  PlatformChannel platform;
  std::shared_ptr<UpDownService> updown;
  RepositoryCloner cloner;
  bool modelLinksStayInside = false;  // see NewPreparationService
  std::shared_ptr<Reporter> reporter = FullTerminalReporter();
};

// A service on the given collaborators (tests use local servers, fakes or other cloners).
std::shared_ptr<PreparationService> NewPreparationServiceWith(PreparationDeps deps);

}  // namespace orvalo
