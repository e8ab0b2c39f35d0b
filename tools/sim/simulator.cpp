/*
 * Accepts HTTP requests through restinio, turns each into a SimRequest, and answers it from the
 * platform object, from a scripted fault or from a control call. Start() builds the platform first
 * and then the listening server, whose handler counts the request and passes it to a detached
 * thread running Serve(). Serve() picks the reply, prints the access line and sends the reply
 * whole or cut short. One mutex and one condition variable guard the stop flag, the count of
 * requests in progress and the list of held requests, so Delay(), Hold(), Release() and Stop() all
 * wake one another through them. Stop() depends on that count reaching zero before it takes the
 * server down.
 */
#include "simulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <restinio/all.hpp>
#include <thread>

#include "base/http_status.h"
#include "base/output.h"

namespace orvalo::sim {

namespace {

// The server's own diagnostics are dropped, except the one a user needs: a request that
// the server refused before any handler saw it (most often a body over --max-body-mib),
// after which the client sees the connection closed without a reply.
class RefusalLogger {
 public:
  // The builder is a callable that composes the message, so leaving it uncalled also saves the
  // cost of formatting.
  template <class Builder>
  void trace(Builder&&) {}
  template <class Builder>
  void info(Builder&&) {}
  template <class Builder>
  void warn(Builder&&) {}
  template <class Builder>
  void error(Builder&& builder) {
    std::string msg = builder();
    if (msg.find("parser error") != std::string::npos) {
      PrintLine(
          "orvalo-sim: a request was refused and its connection closed without a reply "
          "(body larger than --max-body-mib, or not valid HTTP): " +
          msg);
    }
  }
};

// Thread-safe (several I/O threads), with the logger above.
using Traits = restinio::traits_t<restinio::asio_timer_manager_t, RefusalLogger>;

// A status without a known reason text gets "Unknown", so the status line always has a reason
// phrase.
restinio::http_status_line_t StatusLine(int status) {
  std::string_view reason = http::StatusText(status);
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<uint16_t>(status)},
                                      std::string(reason.empty() ? "Unknown" : reason)};
}

// The path as printed: the one-time part of a presigned address is shortened.
std::string PrintablePath(const std::string& path) {
  // Six characters after the prefix are kept, enough to tell addresses apart in the output; a path
  // with six or fewer there is printed whole.
  for (const char* prefix : {kUploadPrefix, kDownloadPrefix}) {
    std::string_view p(prefix);
    if (path.size() > p.size() + 6 && path.compare(0, p.size(), p) == 0) {
      return path.substr(0, p.size() + 6) + "...";
    }
  }
  return path;
}

// Reads at most the first n bytes of the file. The string is shrunk to what was actually read, so
// a file shorter than n gives no trailing zero bytes.
Result<std::string> ReadPrefix(const std::string& file, uint64_t n) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("cannot open " + file);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Stands in for "no limit" in the server's timeouts: a request may wait in Hold() until a control
// call comes, and a shorter limit would let restinio close the connection first.
constexpr auto kLongTime = std::chrono::hours(24);

}  // namespace

std::string DefaultBaseURL(const std::string& host, uint16_t port) {
  std::string h = host;
  if (h == "0.0.0.0" || h.empty()) h = "127.0.0.1";
  if (h == "::") h = "::1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return fmt::format("http://{}:{}/", h, port);
}

// ---------------------------------------------------------------- faults

FaultPlan::FaultPlan(std::vector<FaultSpec> faults) : faults_(std::move(faults)) {}

// Each call takes the next number of its exchange, whether or not a fault applies, and is matched
// against the running sum of the counts. With two faults of counts 2 and 1, calls 0 and 1 hit the
// first as nth 1 and 2, call 2 hits the second as nth 1 (2 - 2 + 1), and call 3 onwards get none.
std::optional<FaultPlan::Hit> FaultPlan::Next(const std::string& exchange) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t call = calls_[exchange]++;
  int64_t before = 0;
  for (const auto& f : faults_) {
    if (f.exchange != exchange) continue;
    if (call < before + f.count) return Hit{f, call - before + 1};
    before += f.count;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- server

struct Simulator::Server {
  restinio::running_server_handle_t<Traits> handle;
};

// The faults are read from the member opts_, not from the parameter, which has been moved from by
// then. This relies on opts_ being declared before faults_ in the class.
Simulator::Simulator(SimulatorOptions opts, std::unique_ptr<Platform> platform)
    : opts_(std::move(opts)), platform_(std::move(platform)), faults_(opts_.scenario.faults) {}

Result<std::unique_ptr<Simulator>> Simulator::Start(SimulatorOptions opts) {
  if (opts.password.empty()) return Fail("the login password must not be empty");
  if (opts.base_url.empty()) opts.base_url = DefaultBaseURL(opts.host, opts.port);
  if (opts.base_url.back() != '/') opts.base_url += "/";
  PlatformOptions popts;
  popts.base_url = opts.base_url;
  popts.login_path = opts.login_path;
  popts.user = opts.user;
  popts.password = opts.password;
  popts.state_dir = opts.state_dir;
  // A settings document given in the options wins over the one in the scenario.
  popts.config_doc = !opts.config_doc.empty() ? opts.config_doc : opts.scenario.config_doc;
  // Copied, not moved: the constructor still reads the faults from opts.scenario.
  popts.scenario = opts.scenario;
  auto platform = Platform::New(std::move(popts));
  if (!platform) return Fail(platform.error());

  std::unique_ptr<Simulator> sim(new Simulator(std::move(opts), std::move(*platform)));
  // The handler captures this plain pointer. It stays valid because the destructor runs Stop(),
  // which waits for the requests in progress and for the server's threads before the members go.
  Simulator* self = sim.get();
  auto settings =
      restinio::server_settings_t<Traits>{}
          .address(self->opts_.host)
          .port(self->opts_.port)
          .handle_request_timeout(kLongTime)
          .read_next_http_message_timelimit(std::chrono::hours(1))
          .write_http_response_timelimit(kLongTime)
          .incoming_http_msg_limits(
              restinio::incoming_http_msg_limits_t{}.max_body_size(self->opts_.max_body_bytes))
          .request_handler([self](restinio::request_handle_t req) {
            {
              // The stop flag is tested and the request counted under one lock. Either Stop() sees
              // the request in the count and waits for it, or the request sees the flag and gets a
              // 503; none can slip in between.
              std::lock_guard<std::mutex> lock(self->mu_);
              if (self->stopping_) {
                req->create_response(StatusLine(503)).connection_close().done();
                return restinio::request_accepted();
              }
              ++self->in_flight_;
            }
            // Off the I/O thread at once: a reply may sleep or stream gigabytes.
            std::thread([self, req]() mutable {
              self->Serve(std::static_pointer_cast<void>(req));
              // Drop the request (and its hold on the connection) before Stop() can see
              // this thread as finished and tear the server down.
              req.reset();
              std::lock_guard<std::mutex> lock(self->mu_);
              if (--self->in_flight_ == 0) self->cv_.notify_all();
            }).detach();
            // Tells restinio that the response will follow later, from the other thread.
            return restinio::request_accepted();
          });
  try {
    sim->server_ = std::make_unique<Server>();
    sim->server_->handle = restinio::run_async<Traits>(restinio::own_io_context(),
                                                       std::move(settings), self->opts_.io_threads);
  } catch (const std::exception& e) {
    // Without this reset, the destructor's Stop() would call stop() through a handle that was
    // never set.
    sim->server_.reset();
    return Fail(
        fmt::format("cannot listen on {}:{}: {}", self->opts_.host, self->opts_.port, e.what()));
  }
  return sim;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // True once an earlier call has finished; a later one then has nothing left to do.
    if (stopping_ && !server_) return;
    stopping_ = true;
    cv_.notify_all();
    // The wait gives up the mutex, which the serving threads need to leave Delay() or Hold() and
    // to lower the count.
    cv_.wait(lock, [this] { return in_flight_ == 0; });
  }
  // Done without the mutex: the request handler locks it on an I/O thread, and wait() waits for
  // those threads, so holding it here could deadlock.
  if (server_) {
    server_->handle->stop();
    server_->handle->wait();
    server_.reset();
  }
}

// wait_for returns the predicate's value, so the result is negated: true means the full time
// passed. Other users of the shared condition variable may wake it early, but the predicate sends
// it back to wait for the rest of the time.
bool Simulator::Delay(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

bool Simulator::Hold(const std::string& exchange) {
  std::unique_lock<std::mutex> lock(mu_);
  // A release given for this very exchange is used up before one given for any exchange, which is
  // stored under the empty key.
  for (const std::string& key : {exchange, std::string()}) {
    auto it = released_in_advance_.find(key);
    if (it != released_in_advance_.end() && it->second > 0) {
      --it->second;
      PrintLine(
          fmt::format("hold fault: the {} request goes through, released in advance", exchange));
      return true;
    }
  }
  // Shared with Release(), which sets the flag under the mutex while this thread waits.
  auto held = std::make_shared<Held>(Held{exchange});
  held_.push_back(held);
  // Said once the request is on the list, so that a release sent on seeing the line finds
  // it.
  PrintLine(fmt::format("hold fault: holding the {} request until released", exchange));
  cv_.wait(lock, [&] { return held->released || stopping_; });
  // Compares pointers, so only this request's entry goes, even when others of the same exchange
  // are waiting.
  held_.remove(held);
  // A request that was released just as the simulator began to stop still counts as released and
  // is served normally.
  return held->released;
}

namespace {

SimReply ControlReply(int status, const Json& body, std::string note) {
  SimReply r;
  r.status = status;
  r.body = body.dump();
  r.note = std::move(note);
  return r;
}

SimReply ControlError(int status, const std::string& why) {
  return ControlReply(status, Json{{"error", why}}, why);
}

}  // namespace

SimReply Simulator::Control(const SimRequest& r) {
  static const std::string kRelease = std::string(kControlPrefix) + "release";
  static const std::string kJobSets = std::string(kControlPrefix) + "jobsets/";
  static const std::string kAdvance = "/advance";
  const std::string& p = r.path;
  const bool release = p == kRelease;
  // The strict size test demands an id of at least one character and keeps prefix and suffix from
  // sharing a slash. "/sim/control/jobsets/42/advance" gives the id "42", while
  // "/sim/control/jobsets/advance" matches both ends but is too short and gets a 404.
  const bool advance = p.size() > kJobSets.size() + kAdvance.size() &&
                       p.compare(0, kJobSets.size(), kJobSets) == 0 &&
                       p.compare(p.size() - kAdvance.size(), kAdvance.size(), kAdvance) == 0;
  if (!release && !advance) return ControlError(404, "no such control call: " + p);
  if (r.method != "POST") return ControlError(405, "method not allowed: " + r.method);
  if (release) return Release(r);
  const std::string id = p.substr(kJobSets.size(), p.size() - kJobSets.size() - kAdvance.size());
  if (id.find('/') != std::string::npos) return ControlError(404, "no such control call: " + p);
  return platform_->Advance(id);
}

// Without a count, releases the matching requests held now and stores nothing for later. With a
// count, any shortfall is stored in advance: count=3 with one request held releases 1 and lets the
// next 2 through without waiting.
SimReply Simulator::Release(const SimRequest& r) {
  std::string exchange;
  if (auto e = r.query.find("exchange"); e != r.query.end()) {
    exchange = e->second;
    bool known = false;
    for (const char* x : kExchanges) known = known || exchange == x;
    if (!known) return ControlError(400, "exchange: \"" + exchange + "\" is no exchange");
  }
  std::optional<int64_t> count;
  if (auto c = r.query.find("count"); c != r.query.end()) {
    const std::string& v = c->second;
    // The order of the tests matters: at most nine characters, all of them digits, reach stoll, so
    // it can neither throw nor overflow. Zero is refused by the last test.
    if (v.empty() || v.size() > 9 ||
        !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoll(v) < 1) {
      return ControlError(400, "count: \"" + v + "\" is not a whole number from 1 to 999999999");
    }
    count = std::stoll(v);
  }
  int64_t released = 0;
  int64_t in_advance = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& held : held_) {
      if (count && released >= *count) break;
      // A released entry stays on the list until its own thread wakes and removes it, so a second
      // release coming first must skip it or it would be counted twice.
      if (held->released || (!exchange.empty() && held->exchange != exchange)) continue;
      held->released = true;
      ++released;
    }
    if (count && released < *count) {
      in_advance = *count - released;
      released_in_advance_[exchange] += in_advance;
    }
    // All are woken because the waiters have different conditions; waking a single one might pick
    // a thread that is not concerned.
    cv_.notify_all();
  }
  const std::string what = exchange.empty() ? "" : " of " + exchange;
  return ControlReply(
      200, Json{{"released", released}, {"in_advance", in_advance}},
      fmt::format("released {} held requests{}, {} in advance", released, what, in_advance));
}

void Simulator::Serve(const std::shared_ptr<void>& request) {
  auto req = std::static_pointer_cast<restinio::request_t>(request);
  SimRequest r;
  r.method = std::string(req->header().method().c_str());
  r.path = NormalizePath(req->header().path());
  r.authorization = req->header().get_field_or(restinio::http_field::authorization, "");
  r.content_type = req->header().get_field_or(restinio::http_field::content_type, "");
  // Points into the request, which req keeps alive until this method ends.
  r.body = &req->body();
  std::string exchange;
  std::string note;
  SimReply reply;
  bool cut = false;
  try {
    auto query =
        restinio::try_parse_query<restinio::parse_query_traits::relaxed>(req->header().query());
    if (!query) {
      reply = platform_->FailureReply("", 400, Json(), "the query cannot be parsed");
    } else {
      for (const auto& [k, v] : *query) r.query.emplace(std::string(k), std::string(v));
      // The control calls are the simulator's own: no exchange of the platform, no faults.
      const bool control =
          r.path.compare(0, std::string_view(kControlPrefix).size(), kControlPrefix) == 0;
      if (!control) exchange = platform_->ExchangeOf(r);
      std::optional<FaultPlan::Hit> fault;
      // Only the listed exchanges use up fault calls; with any other name the request is handled
      // normally.
      for (const char* e : kExchanges) {
        if (exchange == e) fault = faults_.Next(exchange);
      }
      if (control) {
        reply = Control(r);
      } else if (!fault) {
        reply = platform_->Handle(exchange, r);
      } else {
        const FaultSpec& f = fault->spec;
        note = fmt::format("fault {} {}/{}", f.kind, fault->nth, f.count);
        // The kinds down to "malformed" answer without calling Handle(), so the request takes no
        // effect. The others do call it, after any wait, so the effect comes at the end of the
        // hold.
        if (f.kind == "http_500") {
          reply = platform_->FailureReply(exchange, 500, f.code,
                                          f.message.empty() ? "injected failure" : f.message);
        } else if (f.kind == "bad_code") {
          reply = platform_->FailureReply(exchange, 200, f.code,
                                          f.message.empty() ? "injected failure" : f.message);
        } else if (f.kind == "name_taken") {
          reply = platform_->NameTakenReply(exchange, r);
        } else if (f.kind == "refused") {
          reply = platform_->FailureReply(exchange, 401, f.code,
                                          f.message.empty() ? "token refused" : f.message);
        } else if (f.kind == "malformed") {
          reply = platform_->MalformedReply(exchange);
        } else if (f.kind == "slow") {
          // Said when the hold begins, so a test can act while the request is held.
          PrintLine(
              fmt::format("slow fault: holding the {} request for {} s", exchange, f.seconds));
          if (!Delay(f.seconds)) {
            reply = platform_->FailureReply(exchange, 503, Json(), "the simulator is stopping");
          } else {
            reply = platform_->Handle(exchange, r);
          }
        } else if (f.kind == "hold") {
          if (!Hold(exchange)) {
            reply = platform_->FailureReply(exchange, 503, Json(), "the simulator is stopping");
          } else {
            reply = platform_->Handle(exchange, r);
          }
        } else {  // cut
          reply = platform_->Handle(exchange, r);
          cut = true;
        }
      }
    }
  } catch (const std::exception& e) {
    reply = platform_->FailureReply(exchange, 500, Json(), "internal error");
    reply.note = std::string("internal error: ") + e.what();
    // The error reply must go out whole, even if the fault had already asked for a cut.
    cut = false;
  } catch (...) {
    reply = platform_->FailureReply(exchange, 500, Json(), "internal error");
    cut = false;
  }
  if (!reply.note.empty()) note += (note.empty() ? "" : "; ") + reply.note;

  // Said before the reply goes out, so that a client holding a reply knows the line of its
  // exchange is already in the output.
  Printf("{} {} {}{}", r.method, PrintablePath(r.path), reply.status,
         note.empty() ? "" : "  (" + note + ")");
  try {
    if (!reply.file.empty() && cut) {
      // Send half of the archive, then close: the body ends short of its length.
      std::error_code ec;
      uint64_t size = std::filesystem::file_size(reply.file, ec);
      auto prefix = ReadPrefix(reply.file, size / 2);
      // Thrown before a response is created, so the handler below can still answer with a 500.
      if (ec || !prefix) throw std::runtime_error("cannot read " + reply.file);
      reply.body = std::move(*prefix);
      reply.file.clear();
      // With user-controlled output restinio does not work out the length from the body, so the
      // full size can be announced while half is sent: a 1000-byte archive is declared as 1000 and
      // ends after 500.
      auto resp =
          req->create_response<restinio::user_controlled_output_t>(StatusLine(reply.status));
      resp.append_header(restinio::http_field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) resp.append_header(k, v);
      resp.set_content_length(size);
      resp.set_body(std::move(reply.body));
      // Closing makes the client see a broken transfer at once instead of waiting for the missing
      // bytes.
      resp.connection_close();
      resp.done();
    } else if (!reply.file.empty()) {
      // The file is streamed from disk rather than loaded into memory, with a time limit long
      // enough for a slow client.
      auto sf = restinio::sendfile(reply.file);
      sf.timelimit(kLongTime);
      auto resp = req->create_response(StatusLine(reply.status));
      resp.append_header(restinio::http_field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) resp.append_header(k, v);
      resp.set_body(std::move(sf));
      resp.done();
    } else if (cut) {
      size_t full = reply.body.size();
      auto resp =
          req->create_response<restinio::user_controlled_output_t>(StatusLine(reply.status));
      resp.append_header(restinio::http_field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) resp.append_header(k, v);
      resp.set_content_length(full);
      resp.set_body(reply.body.substr(0, full / 2));
      resp.connection_close();
      resp.done();
    } else {
      auto resp = req->create_response(StatusLine(reply.status));
      resp.append_header(restinio::http_field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) resp.append_header(k, v);
      resp.set_body(std::move(reply.body));
      resp.done();
    }
  } catch (const std::exception& e) {
    // The reply could not be sent as built; say so, without a body we cannot trust.
    Printf("{} {} 500  (reply failed: {})", r.method, PrintablePath(r.path), e.what());
    // Creating a response may throw again, for instance when the first one was already begun. The
    // exception is swallowed because one leaving this detached thread would end the whole process.
    try {
      req->create_response(StatusLine(500)).connection_close().done();
    } catch (...) {
    }
  }
}

}  // namespace orvalo::sim
